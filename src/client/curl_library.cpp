#include "curl_library.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include <pellmora/version.hpp>

namespace pellmora_agent::client::curl_library {
namespace {

// The soname of Debian's libcurl4-openssl (and of every libcurl 7.16 and later).
constexpr const char* SONAME = "libcurl.so.4";

template <class Fn>
bool resolve(void* library, const char* name, Fn& slot, std::string& missing) {
  slot = reinterpret_cast<Fn>(::dlsym(library, name));
  if (!slot) missing = name;
  return slot != nullptr;
}

// The loader's text already begins with the file it tried ("libcurl.so.4: …",
// or the whole path it found): that file is the one the context line names,
// so the library is named once.
pellmora::Error loader_failure(const std::string& name, std::string_view why) {
  const std::size_t colon = why.find(": ");
  if (colon != std::string_view::npos) {
    const std::string_view file = why.substr(0, colon);
    if (file == name || file.ends_with("/" + name)) {
      return pellmora::Error(std::string(why.substr(colon + 2))).context("loading " + std::string(file));
    }
  }
  return pellmora::Error(std::string(why)).context("loading " + name);
}

pellmora::Status load(const std::string& name, Api& api) {
  // RTLD_NODELETE: handles made with the library may outlive any notion of
  // "done with it"; it stays mapped for the life of the process.
  void* library = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!library) {
    const char* why = ::dlerror();
    return std::unexpected(loader_failure(name, why ? why : "unknown loader failure"));
  }
  std::string missing;
  const bool complete = resolve(library, "curl_global_init", api.global_init, missing) &&
                        resolve(library, "curl_easy_init", api.easy_init, missing) &&
                        resolve(library, "curl_easy_cleanup", api.easy_cleanup, missing) &&
                        resolve(library, "curl_easy_setopt", api.easy_setopt, missing) &&
                        resolve(library, "curl_easy_perform", api.easy_perform, missing) &&
                        resolve(library, "curl_easy_getinfo", api.easy_getinfo, missing) &&
                        resolve(library, "curl_easy_strerror", api.easy_strerror, missing) &&
                        resolve(library, "curl_slist_append", api.slist_append, missing) &&
                        resolve(library, "curl_slist_free_all", api.slist_free_all, missing);
  if (!complete) return std::unexpected(pellmora::Error("missing symbol " + missing).context("loading " + name));
  if (const CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return std::unexpected(pellmora::Error(api.easy_strerror(rc)).context("initialising libcurl"));
  }
  return {};
}

}  // namespace

pellmora::Result<const Api*> Loader::get() {
  const std::lock_guard held(lock_);
  if (!loaded_) {
    Api api{};
    PELLMORA_CHECK(load(library_, api));
    api_ = api;
    loaded_ = true;
  }
  return &api_;
}

pellmora::Result<const Api*> get() {
  // Never destroyed: an abandoned exchange may still use it while the process exits.
  static auto* const LIBCURL = new Loader(SONAME);
  return LIBCURL->get();
}

void apply_https_rules(const Api& curl, CURL* handle) {
  curl.easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl.easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl does not read SSL_CERT_FILE itself; OpenSSL programs do, and the
  // tests trust their own CA through it.
  if (const char* ca_file = std::getenv("SSL_CERT_FILE"); ca_file && *ca_file) {
    curl.easy_setopt(handle, CURLOPT_CAINFO, ca_file);
  }
  // curl copies it; no static here, since an abandoned exchange may still be
  // running on the pool while the process exits. The cloud hears the release,
  // as in the agent's records, not this build's own version.
  const std::string user_agent = "pellmora-agent/" + std::string(pellmora::RELEASE);
  curl.easy_setopt(handle, CURLOPT_USERAGENT, user_agent.c_str());
}

}  // namespace pellmora_agent::client::curl_library
