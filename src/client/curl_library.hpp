// libcurl, loaded the first time the cloud link sends something. Linked the
// ordinary way it would bring some thirty shared libraries (TLS, Kerberos,
// LDAP, IDN…) into every process of pellmora-agent, and a one-shot client
// command such as `status` would spend most of its life mapping and relocating
// them. Only an agent that talks to a cloud loads them now.
#pragma once

#include <curl/curl.h>

#include <mutex>
#include <string>

#include <pellmora/error.hpp>

namespace pellmora_agent::client::curl_library {

// The entry points the HTTPS exchange uses, resolved from libcurl.so.4.
struct Api {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

// One library to load: the table once it is loaded, and a fresh attempt on
// each use until then, so a library installed after a failure is taken
// without a restart. Safe from any thread.
class Loader {
 public:
  explicit Loader(std::string library) : library_(std::move(library)) {}
  // Loads the library and runs curl_global_init once; a failure names the
  // library.
  pellmora::Result<const Api*> get();

 private:
  std::mutex lock_;
  std::string library_;
  Api api_{};
  bool loaded_ = false;
};

// libcurl.so.4, loaded for the whole process.
pellmora::Result<const Api*> get();

// The rules every HTTPS transfer of the agent keeps, the cloud link's
// exchanges and the update download alike: the peer's certificate and host
// name verified against the system trust store, or against the file that
// SSL_CERT_FILE names when it is set, and the agent's user agent.
void apply_https_rules(const Api& curl, CURL* handle);

}  // namespace pellmora_agent::client::curl_library
