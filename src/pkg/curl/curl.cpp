// libcurl is loaded on the first call into it, not when the program starts:
// with its dependencies (TLS stacks, Kerberos, LDAP, PKCS#11) it is some thirty
// shared libraries whose loading and constructors cost every command most of
// its start-up, while only the commands that go on the network need it.
// Link `vm_curl` instead of libcurl and call the curl API as usual: the entry
// points below stand in for libcurl's and forward to it.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

namespace vellumark::curl {
namespace {

void* Library() {
  static void* handle = [] {
    void* h = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) h = dlopen("libcurl.so", RTLD_NOW | RTLD_LOCAL);
    return h;
  }();
  return handle;
}

// The library's own definition of `name`, or null when it cannot be loaded.
template <typename Fn>
Fn Resolve(const char* name) {
  void* h = Library();
  return h == nullptr ? nullptr : reinterpret_cast<Fn>(dlsym(h, name));
}

}  // namespace

}  // namespace vellumark::curl

using vellumark::curl::Resolve;

// Each entry point looks its target up once; a missing library gives the
// answer libcurl gives when it cannot start (null handle or a failure code).
#define VM_CURL_FN(ret, name, params, args, fallback)                     \
  extern "C" ret name params {                                            \
    static auto fn = Resolve<ret(*) params>(#name);                       \
    if (fn == nullptr) return fallback;                                   \
    return fn args;                                                       \
  }

VM_CURL_FN(CURLcode, curl_global_init, (long flags), (flags), CURLE_FAILED_INIT)
VM_CURL_FN(CURL*, curl_easy_init, (void), (), nullptr)
VM_CURL_FN(CURLcode, curl_easy_perform, (CURL * h), (h), CURLE_FAILED_INIT)
VM_CURL_FN(const char*, curl_easy_strerror, (CURLcode c), (c), "Failed initialization")
VM_CURL_FN(struct curl_slist*, curl_slist_append, (struct curl_slist * l, const char* s), (l, s),
           nullptr)
VM_CURL_FN(CURLU*, curl_url, (void), (), nullptr)
VM_CURL_FN(CURLUcode, curl_url_get, (CURLU * u, CURLUPart p, char** out, unsigned int f),
           (u, p, out, f), CURLUE_OUT_OF_MEMORY)
VM_CURL_FN(CURLUcode, curl_url_set, (CURLU * u, CURLUPart p, const char* v, unsigned int f),
           (u, p, v, f), CURLUE_OUT_OF_MEMORY)
VM_CURL_FN(const char*, curl_url_strerror, (CURLUcode c), (c), "Failed initialization")
VM_CURL_FN(CURLHcode, curl_easy_header,
           (CURL * h, const char* name, size_t index, unsigned int origin, int request,
            struct curl_header** hout),
           (h, name, index, origin, request, hout), CURLHE_NOT_BUILT_IN)

#define VM_CURL_VOID_FN(name, params, args)         \
  extern "C" void name params {                     \
    static auto fn = Resolve<void(*) params>(#name); \
    if (fn != nullptr) fn args;                     \
  }

VM_CURL_VOID_FN(curl_easy_cleanup, (CURL * h), (h))
VM_CURL_VOID_FN(curl_free, (void* p), (p))
VM_CURL_VOID_FN(curl_slist_free_all, (struct curl_slist * l), (l))
VM_CURL_VOID_FN(curl_url_cleanup, (CURLU * u), (u))

// The variadic calls pass their one argument on with the type the option
// number says it has, as libcurl itself reads it.
extern "C" CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  static auto fn = Resolve<CURLcode (*)(CURL*, CURLoption, ...)>("curl_easy_setopt");
  if (fn == nullptr) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = fn(h, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = fn(h, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    // A function pointer travels as one, whatever its signature.
    rc = fn(h, option, va_arg(ap, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = fn(h, option, va_arg(ap, curl_off_t));
  } else {
    rc = fn(h, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

extern "C" CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  static auto fn = Resolve<CURLcode (*)(CURL*, CURLINFO, ...)>("curl_easy_getinfo");
  if (fn == nullptr) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);
  va_end(ap);
  return fn(h, info, out);
}
