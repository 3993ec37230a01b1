/*
 * Tests the JSON parser, the value counter, the tree dumps and the writer. The parser must accept
 * exactly one value and refuse bad input with fixed error words that never quote the input.
 * Numbers keep their written text and a form, and the typed readers and Object lookups refuse
 * values outside their width or shape. Writer output and tree dumps are parsed back to check that
 * they round-trip.
 */
#include <pellmora/json.hpp>

#include <gtest/gtest.h>

#include <limits>

#include <pellmora/json_count.hpp>
#include <pellmora/json_tree.hpp>
#include <pellmora/json_writer.hpp>

namespace pellmora::json {
namespace {

// One input and the exact `what` word that parse must report, or an empty error when the text must
// parse.
struct ParseCase {
  const char* name;
  std::string text;
  std::string error;  // empty: parses
};

// Numbers beyond a double's range are accepted, yet a later fault in the same text must still be
// reported with its own error word and not hidden by them.
TEST(JsonParse, AcceptsAndRefuses) {
  const std::vector<ParseCase> cases = {
      {"object", R"({"a":1})", ""},
      {"surrounding white space", " \t{\"a\":1}\r\n", ""},
      {"empty", "", "unexpected end of input"},
      {"blank", "   ", "unexpected end of input"},
      {"second value", R"({"a":1}{"b":2})", "trailing characters"},
      {"trailing garbage", R"({"a":1} x)", "trailing characters"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "byte-order mark is not allowed"},
      {"invalid UTF-8 in string", "{\"a\":\"\xC3\x28\"}", "invalid UTF-8"},
      {"overlong UTF-8", "{\"a\":\"\xC0\xAF\"}", "invalid UTF-8"},
      {"surrogate encoded in UTF-8", "{\"a\":\"\xED\xA0\x80\"}", "invalid UTF-8"},
      {"raw control character", "{\"a\":\"x\ny\"}", "control character in string"},
      {"lone surrogate escape", R"({"a":"\ud800"})", "invalid unicode escape"},
      {"single quotes", "{'a':1}", "syntax error"},
      {"comment", "{} // no", "trailing characters"},
      {"unterminated", R"({"a":)", "unexpected end of input"},
      {"number beyond a double", "[1e400,-1E+400,1e-400]", ""},
      {"a fault after a number beyond a double", "[1e400,]", "syntax error"},
      {"bad number beside one beyond a double", "[1e400,01]", "invalid number"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    if (c.error.empty()) {
      // The message is streamed only when parse failed, since error() can be read only then.
      EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error().message());
    } else {
      // ASSERT stops the test at the first case that wrongly parses, so error() below is never
      // read from a value.
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().what, c.error) << c.name;
    }
  }
}

// The same marker word sits inside a string, as a bare word, after a value and inside a misspelt
// literal; in no case may the message contain it.
TEST(JsonParse, MessagesNeverQuoteTheInput) {
  for (std::string text : {std::string(R"({"secret":"hunter2)"), std::string("hunter2"),
                           std::string(R"({"a":1} hunter2)"), std::string(R"({"a":tru_hunter2})")}) {
    auto r = parse(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().find("hunter2"), std::string::npos) << r.error().message();
  }
}

// 127 nested arrays parse and 128 are refused with "nesting too deep".
TEST(JsonParse, NestingLimitIs128Levels) {
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_TRUE(parse(nested(127)));
  auto r = parse(nested(128));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what, "nesting too deep");
  // A hundred thousand open brackets must come back as an error rather than crash, so the refusal
  // has to come from the depth limit and not from running out of stack.
  EXPECT_FALSE(parse(nested(100000)));  // no stack exhaustion either
}

// Counts every node of a parsed value, the root included: `[0,0,0]` gives 1 + 3 = 4.
std::size_t values_in(const Value& v) {
  std::size_t n = 1;
  for (const auto& item : v.items) n += values_in(item);
  for (const auto& m : v.members) n += values_in(m.value);
  return n;
}

// The count a reader holds outside input to before it parses is never below
// what the parser builds: brackets, colons and commas inside strings (escaped
// quotes included) count nothing, and empty containers count at most one.
TEST(JsonCount, NeverFewerThanTheParserBuilds) {
  // Expected counts from values_at_most, which may exceed the real node count: `[]` counts 2 while
  // the parser builds one node. `["[,:]","\"[,",{"k,":"v:"}]` counts 5 (array, two strings,
  // object, one member value), so the brackets, commas and colons inside the strings add nothing.
  const std::pair<std::string, std::size_t> texts[] = {
      {"0", 1},
      {"[]", 2},
      {"{}", 1},
      {"[0,0,0]", 4},
      {R"({"a":[1,{"b":null}],"c":{}})", 6},
      {R"(["[,:]","\"[,",{"k,":"v:"}])", 5},
      {R"([[],[[]],{"a":{"b":[true,false]}}])", 11},
  };
  for (const auto& [text, counted] : texts) {
    SCOPED_TRACE(text);
    auto v = parse(text);
    ASSERT_TRUE(v);
    // The count must bound the real tree, and the exact count pins the counter's rule for each
    // text.
    EXPECT_LE(values_in(*v), values_at_most(text));
    EXPECT_EQ(values_at_most(text), counted);
  }
}

TEST(JsonParse, KeepsRepeatedKeysAndNumberForms) {
  // The value 18446744073709551616 is one past UINT64_MAX, so it must be Huge, while
  // 18446744073709551615 still fits as Unsigned.
  auto v = parse(R"({"a":1,"a":2,"n":-3,"f":1.5,"e":1e3,"h":18446744073709551616,"m":18446744073709551615})");
  ASSERT_TRUE(v);
  // Both "a" members are kept in order, so repeated keys are not merged or refused at parse time;
  // lookups decide later.
  ASSERT_EQ(v->members.size(), 7u);
  EXPECT_EQ(v->members[0].key, "a");
  EXPECT_EQ(v->members[1].key, "a");
  EXPECT_EQ(v->members[2].value.form, NumberForm::Signed);
  EXPECT_EQ(v->members[3].value.form, NumberForm::Float);
  EXPECT_EQ(v->members[4].value.form, NumberForm::Float);
  EXPECT_EQ(v->members[5].value.form, NumberForm::Huge);
  EXPECT_EQ(v->members[6].value.u, UINT64_MAX);
}

// Every number keeps its text, so what nobody reads can go back unchanged.
TEST(JsonParse, NumbersKeepTheirTextAndTheirKind) {
  struct Case {
    std::string text;
    NumberForm form;
    double d;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // "-0" is Unsigned 0, with its text still "-0". Values too big for a double become infinities
  // and values too small become 0. "0.000001e309" gives 1e303, so the digits count against the
  // exponent. 400 nines are Huge with a d of infinity.
  const Case cases[] = {
      {"0", NumberForm::Unsigned, 0},
      {"-0", NumberForm::Unsigned, 0},
      {"-7", NumberForm::Signed, -7},
      {"1.50", NumberForm::Float, 1.5},
      {"2E+5", NumberForm::Float, 2e5},
      {"340282366920938463463374607431768211455", NumberForm::Huge, 340282366920938463463374607431768211455.0},
      {"1e400", NumberForm::Float, inf},
      {"-1E+999999999999999999999", NumberForm::Float, -inf},
      {"0.000001e309", NumberForm::Float, 1e303},
      {"1000000e303", NumberForm::Float, inf},
      {"1e-400", NumberForm::Float, 0},
      {"0e99999", NumberForm::Float, 0},
      {std::string(400, '9'), NumberForm::Huge, inf},
  };
  for (const auto& c : cases) {
    // Strings holding number-like text and literals around it must not shift the texts.
    const std::string text = R"({"s":"1e400 \" -5","t":true,"v":[)" + c.text + R"(,false,-1.25e1]})";
    auto v = parse(text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().message();
    // members[2] is "v".
    const Value& n = v->members[2].value.items[0];
    EXPECT_EQ(n.text, c.text);
    EXPECT_EQ(n.form, c.form) << c.text;
    EXPECT_EQ(n.d, c.d) << c.text;
    EXPECT_EQ(v->members[0].value.text, "1e400 \" -5");
    // The number after the case must keep its own text and value whatever the case before it was.
    EXPECT_EQ(v->members[2].value.items[2].text, "-1.25e1") << c.text;
    EXPECT_EQ(v->members[2].value.items[2].d, -12.5) << c.text;
  }
}

// A JSON text, the largest value as_uint may accept, whether it should succeed, and the value
// expected then.
struct UintCase {
  std::string number;
  std::uint64_t max;
  bool ok;
  std::uint64_t value;
};

TEST(JsonRead, UnsignedIntegersWithinTheirWidth) {
  // "-0" reads as 0. "1.0" and "1e2" are refused even though they are whole numbers, and strings
  // and literals are refused too.
  const std::vector<UintCase> cases = {
      {"0", 255, true, 0},
      {"255", 255, true, 255},
      {"256", 255, false, 0},
      {"-1", 255, false, 0},
      {"-0", 255, true, 0},
      {"1.0", 255, false, 0},
      {"1e2", 255, false, 0},
      {"18446744073709551615", UINT64_MAX, true, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, false, 0},
      {"4294967296", UINT32_MAX, false, 0},
      {"\"1\"", 255, false, 0},
      {"true", 255, false, 0},
      {"null", 255, false, 0},
  };
  for (const auto& c : cases) {
    auto v = parse(c.number);
    ASSERT_TRUE(v) << c.number;
    auto r = as_uint(*v, c.max);
    EXPECT_EQ(r.has_value(), c.ok) << c.number;
    // The value is compared only when success was both expected and reported.
    if (r && c.ok) {
      EXPECT_EQ(*r, c.value) << c.number;
    }
  }
  // as_unsigned bounds by the target type: 65536 into a uint16_t fails instead of becoming 0.
  EXPECT_EQ(as_unsigned<std::uint16_t>(*parse("65536")).has_value(), false);  // never wraps
}

TEST(JsonRead, ObjectLookupRules) {
  // "x" repeats with different values and "dup" with equal ones; "dup" must still be refused.
  auto v = parse(R"({"id":7,"id2":null,"x":1,"x":2,"dup":1,"dup":1})");
  ASSERT_TRUE(v);
  // The second argument names the expected type in errors, as the "invalid type: array, expected
  // struct Thing" case below shows.
  auto o = Object::of(*v, "struct Thing");
  ASSERT_TRUE(o);
  EXPECT_EQ(*o->get_unsigned<std::uint64_t>("id"), 7u);
  auto missing = o->need("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what, "missing key `nope`");
  auto dup = o->find("dup");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().what, "duplicate key `dup`");
  // get_ refuses null, while opt_ turns both null and a missing key into nullopt.
  EXPECT_FALSE(o->get_unsigned<std::uint64_t>("id2"));  // null where none is allowed
  EXPECT_EQ(*o->opt_unsigned<std::uint64_t>("id2"), std::nullopt);
  EXPECT_EQ(*o->opt_string("absent"), std::nullopt);

  auto not_object = Object::of(*parse("[1]"), "struct Thing");
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error().what, "invalid type: array, expected struct Thing");
}

TEST(JsonWrite, CompactDeclaredOrderAndEscapes) {
  std::string out;
  Writer w(out);
  // Fields come out in call order, unsorted. The string holds a quote, a backslash, a newline, a
  // tab, two control bytes, a slash and a non-ASCII letter.
  w.begin_object()
      .field("t", "hello")
      .field("protocol_version", 1u)
      .field("neg", -5)
      .field("f", 230.0)
      .field("half", 0.5)
      .field("none", std::optional<std::string>{})
      .field("s", std::string("q\"\\\n\t\x01\x1f/é"));
  // The array follows a key, so it takes no comma, and it holds an empty object among its items.
  w.key("list").begin_array().number(std::uint64_t{1}).begin_object().end_object().null().end_array();
  w.end_object();
  EXPECT_EQ(
      out,
      R"({"t":"hello","protocol_version":1,"neg":-5,"f":230.0,"half":0.5,"none":null,"s":"q\"\\\n\t\u0001\u001f/é","list":[1,{},null]})");
  // What we write reads back to the same values.
  auto back = parse(out);
  ASSERT_TRUE(back);
  // members[6] is "s", and it decodes back to the bytes written.
  EXPECT_EQ(back->members[6].value.text, "q\"\\\n\t\x01\x1f/é");
}

TEST(JsonTree, SortedKeysInByteOrder) {
  // Keys sort by bytes: "B" comes before "a" and "b", and "é" comes after "z" because its UTF-8
  // lead byte is above ASCII.
  auto v = parse(R"({"b":1,"B":2,"a":{"z":null,"é":true,"y":[1.5]}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(dump_compact(to_tree(*v)), R"({"B":2,"a":{"y":[1.5],"z":null,"é":true},"b":1})");
}

TEST(JsonTree, NumbersGoBackAsWritten) {
  auto v = parse(R"({"u":340282366920938463463374607431768211455,"i":1e400,"l":[1.50,-0,7,{"e":2E+5}],"z":{},"y":[]})");
  ASSERT_TRUE(v) << v.error().message();
  const Tree t = to_tree(*v);
  // With keys sorted, 1e400, 1.50, -0, 2E+5 and the 39-digit integer all come back exactly as
  // written.
  EXPECT_EQ(dump_compact(t),
            R"({"i":1e400,"l":[1.50,-0,7,{"e":2E+5}],"u":340282366920938463463374607431768211455,"y":[],"z":{}})");
  // Pretty output uses two spaces a level and ": " after keys, and empty containers stay on one
  // line.
  EXPECT_EQ(dump_pretty(t),
            "{\n"
            "  \"i\": 1e400,\n"
            "  \"l\": [\n    1.50,\n    -0,\n    7,\n    {\n      \"e\": 2E+5\n    }\n  ],\n"
            "  \"u\": 340282366920938463463374607431768211455,\n"
            "  \"y\": [],\n"
            "  \"z\": {}\n"
            "}");
  // A text with such numbers reads back to the same tree.
  auto again = parse(dump_compact(t));
  ASSERT_TRUE(again) << again.error().message();
  // Parsing the compact dump and converting it again gives an equal tree.
  EXPECT_EQ(to_tree(*again), t);
}

}  // namespace
}  // namespace pellmora::json
