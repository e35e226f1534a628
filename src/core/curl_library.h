// libcurl, loaded on first use. Linking it would load about 36 shared
// libraries into every process, costing each command ~10 ms of start-up even
// when it makes no request; the functions the HTTP client needs are looked
// up once, the first time a request is sent.
#pragma once

#include <curl/curl.h>

#include "core/result.h"

namespace tovan {

struct CurlLibrary {
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_reset)(CURL*);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLU* (*url)();
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned int);
  void (*url_cleanup)(CURLU*);
  void (*free)(void*);
};

// The loaded and globally initialised library, or why it could not be
// loaded ("loading libcurl: ..."). Thread-safe; loads once per process.
Result<const CurlLibrary*> curlLibrary();

}  // namespace tovan
