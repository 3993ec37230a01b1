#include <pellmora_ipc/connect.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pellmora_ipc::connect {
namespace {

const std::string URL = "https://cloud.example.com:8443/tenant";
const std::string CODE = "AbC123xyz";

// The connection string of a raw payload, for payloads encode never writes.
std::string of_payload(const std::string& payload) {
  return std::string(PREFIX) + b32_encode(payload) + check_of(payload);
}

TEST(ConnectBase32, EncodesRfc4648WithoutPadding) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"f", "MY"},
      {"fo", "MZXQ"},
      {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"},
      {"fooba", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI"},
      {std::string("\xff\x00", 2), "74AA"},
  };
  for (const auto& c : cases) EXPECT_EQ(b32_encode(c.in), c.out) << c.in;
}

TEST(ConnectCheck, IsTheTopTenBitsOfTheDigest) { EXPECT_EQ(check_of("abc"), "XJ"); }

TEST(ConnectDecode, ReadsWhatEncodeWrote) {
  const auto text = encode(URL, CODE);
  ASSERT_TRUE(text.starts_with("UPS1"));
  auto info = decode(text);
  ASSERT_TRUE(info) << to_string(info.error());
  EXPECT_EQ(info->url, URL);
  EXPECT_EQ(info->code, CODE);
  EXPECT_EQ(info->host, "cloud.example.com:8443");
}

TEST(ConnectDecode, PastedTextWithSpacesAndLowerCaseReadsTheSame) {
  const auto clean = encode(URL, CODE);
  std::string messy;
  for (std::size_t i = 0; i < clean.size(); ++i) {
    const char c = clean[i];
    messy.push_back(i % 3 == 0 && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    if (i % 7 == 0) messy += " \t";
    if (i % 11 == 0) messy += "\r\n";
  }
  EXPECT_EQ(decode(messy), decode(clean));
}

TEST(ConnectDecode, UrlsWithQuotesAndBackslashesComeBackUnchanged) {
  for (const std::string url : {R"(https://h/p"q)", R"(https://h/a\b)", "https://h/\"\\\"", "https://h/caf\xc3\xa9"}) {
    auto info = decode(encode(url, "C0de"));
    ASSERT_TRUE(info) << url << ": " << to_string(info.error());
    EXPECT_EQ(info->url, url);
  }
}

TEST(ConnectDecode, RefusesEachFaultWithItsOwnError) {
  const std::string good = encode(URL, CODE);
  std::string wrong_check = good;
  wrong_check[wrong_check.size() - 1] = wrong_check.back() == 'A' ? 'B' : 'A';
  wrong_check[wrong_check.size() - 2] = wrong_check[wrong_check.size() - 2] == 'A' ? 'B' : 'A';
  std::string bad_char_in_check = good;
  bad_char_in_check.back() = '0';

  struct Case {
    const char* name;
    std::string text;
    ConnectError error;
  };
  const std::vector<Case> cases = {
      {"513 bytes", "UPS1" + std::string(509, 'A'), ConnectError::TooLong},
      {"513 bytes of anything", std::string(513, '!'), ConnectError::TooLong},
      {"empty", "", ConnectError::BadPrefix},
      {"another version", "UPS2" + good.substr(4), ConnectError::BadPrefix},
      {"three bytes", "UPS", ConnectError::BadPrefix},
      {"prefix and three", "UPS1AAA", ConnectError::TooShort},
      {"a zero in the body", "UPS1A0AAAAAAXX", ConnectError::BadAlphabet},
      {"a one in the body", "UPS11AXX", ConnectError::BadAlphabet},
      {"an equals sign", "UPS1AA=AXX", ConnectError::BadAlphabet},
      {"non-ASCII",
       "UPS1A\xc3\xa9"
       "AXX",
       ConnectError::BadAlphabet},
      {"a vertical tab", "UPS1A\vAAXX", ConnectError::BadAlphabet},
      {"body of 9", "UPS1" + std::string(9, 'A') + "AA", ConnectError::BadLength},
      {"body of 11", "UPS1" + std::string(11, 'A') + "AA", ConnectError::BadLength},
      {"body of 14", "UPS1" + std::string(14, 'A') + "AA", ConnectError::BadLength},
      {"left-over bits set",
       "UPS1AB"
       "AA",
       ConnectError::BadLength},
      {"wrong check", wrong_check, ConnectError::BadChecksum},
      {"bad character in the check", bad_char_in_check, ConnectError::BadChecksum},
      {"payload not JSON", of_payload("u=x"), ConnectError::BadPayload},
      {"payload without c", of_payload(R"({"u":"https://h"})"), ConnectError::BadPayload},
      {"payload with u twice", of_payload(R"({"u":"https://h","u":"https://g","c":"A"})"), ConnectError::BadPayload},
      {"payload with a number code", of_payload(R"({"u":"https://h","c":1})"), ConnectError::BadPayload},
      {"payload array of three", of_payload(R"(["https://h","A","B"])"), ConnectError::BadPayload},
      {"payload a string", of_payload(R"("https://h")"), ConnectError::BadPayload},
      {"no scheme", encode("cloud.example.com", "A"), ConnectError::BadUrl},
      {"upper-case scheme", encode("HTTPS://cloud.example.com", "A"), ConnectError::BadUrl},
      {"user information", encode("https://user@cloud.example.com", "A"), ConnectError::BadUrl},
      {"space in the host", encode("https://cloud example.com", "A"), ConnectError::BadUrl},
      {"empty host", encode("https:///path", "A"), ConnectError::BadUrl},
      {"host of 256 bytes", encode("https://" + std::string(256, 'h'), "A"), ConnectError::BadUrl},
      {"empty code", encode(URL, ""), ConnectError::BadCode},
      {"code of 65", encode(URL, std::string(65, 'a')), ConnectError::BadCode},
      {"code with a hyphen", encode(URL, "AB-12"), ConnectError::BadCode},
  };
  for (const auto& c : cases) {
    auto r = decode(c.text);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name << ": got " << to_string(r.error());
  }
}

TEST(ConnectDecode, TakesOtherPayloadShapes) {
  struct Case {
    const char* name;
    std::string payload;
  };
  const std::vector<Case> cases = {
      {"c before u", R"({"c":"Code1","u":"https://h"})"},
      {"extra keys", R"({"u":"https://h","x":{"y":[1,2]},"c":"Code1","x":null})"},
      {"array", R"(["https://h","Code1"])"},
      {"spaces", R"( { "u" : "https://h" , "c" : "Code1" } )"},
  };
  for (const auto& c : cases) {
    auto r = decode(of_payload(c.payload));
    ASSERT_TRUE(r.has_value()) << c.name << ": " << to_string(r.error());
    EXPECT_EQ(r->url, "https://h") << c.name;
    EXPECT_EQ(r->code, "Code1") << c.name;
  }
}

TEST(ConnectDecode, ExaminesExactly512BytesAfterSpacesAreDropped) {
  // A long URL brings the string to exactly 512 bytes once the spaces are gone.
  std::string url = "https://h/";
  std::string text;
  while ((text = encode(url, "C")).size() < 512) url += "p";
  while (text.size() > 512) {
    url.pop_back();
    text = encode(url, "C");
  }
  if (text.size() == 512) {
    EXPECT_TRUE(decode(text + "   \n").has_value());
  }
  EXPECT_EQ(decode("UPS1" + std::string(509, 'A')).error(), ConnectError::TooLong);
  EXPECT_NE(decode("UPS1" + std::string(508, 'A')).error(), ConnectError::TooLong);
}

TEST(ConnectFields, AddsHttpsWhereTheSchemeIsMissing) {
  struct Case {
    std::string url_field, code_field, url;
  };
  const std::vector<Case> cases = {
      {"  cloud.example.com ", " Code1\n", "https://cloud.example.com"},
      {"http://127.0.0.1:8080", "Code1", "http://127.0.0.1:8080"},
      {"https://h/x", "Code1", "https://h/x"},
      {"HTTPS://h", "Code1", "https://HTTPS://h"},
  };
  for (const auto& c : cases) {
    auto r = decode(encode_from_fields(c.url_field, c.code_field));
    ASSERT_TRUE(r.has_value()) << c.url_field;
    EXPECT_EQ(r->url, c.url);
    EXPECT_EQ(r->code, "Code1");
  }
  EXPECT_EQ(decode(encode_from_fields("   ", "Code1")).error(), ConnectError::BadUrl);
}

TEST(ConnectHost, TakesTheAuthorityOfHttpAndHttpsUrls) {
  struct Case {
    std::string url;
    std::optional<std::string> host;
  };
  const std::vector<Case> cases = {
      {"https://h", "h"},
      {"https://h:8443/x?y#z", "h:8443"},
      {"http://[::1]:80/", "[::1]:80"},
      {"https://h?q", "h"},
      {"https://h#f", "h"},
      {"ftp://h", std::nullopt},
      {"https://", std::nullopt},
      {"https://a@b", std::nullopt},
      {"https://a\x7f", std::nullopt},
  };
  for (const auto& c : cases) {
    auto h = host_of(c.url);
    EXPECT_EQ(h ? std::optional<std::string>(std::string(*h)) : std::nullopt, c.host) << c.url;
  }
}

TEST(ConnectDebug, NeverShowsTheCode) {
  auto info = decode(encode(URL, "SecretCode42"));
  ASSERT_TRUE(info);
  const auto text = debug_string(*info);
  EXPECT_NE(text.find("<redacted>"), std::string::npos);
  EXPECT_EQ(text.find("SecretCode42"), std::string::npos);
  EXPECT_NE(text.find("cloud.example.com:8443"), std::string::npos);
}

}  // namespace
}  // namespace pellmora_ipc::connect
