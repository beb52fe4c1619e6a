/*
 * Plays back queued answers in the order they were pushed, one for each request, and keeps a copy
 * of the request data under the same mutex.
 */
#include "testing/src/scripted_http.hpp"

namespace kelvro_testing {

void ScriptedHttp::push(Answer a) {
  std::lock_guard<std::mutex> lock(mu_);
  script_.push_back(std::move(a));
}

void ScriptedHttp::push_status(std::uint16_t status, std::string body) {
  kelvro_base::HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  push(std::move(r));
}

kelvro_base::Result<kelvro_base::HttpResponse, kelvro_base::HttpError> ScriptedHttp::perform(
    const kelvro_base::HttpRequest& req) {
  std::lock_guard<std::mutex> lock(mu_);
  Seen s;
  s.method = req.method;
  s.url = req.url;
  s.body = req.body;
  s.timeout = req.timeout;
  for (const auto& h : req.headers) {
    s.header_names.push_back(h.name);
    // Of the other headers only the names are kept; this value is copied out in the clear so that
    // a test can compare it.
    if (h.name == "Authorization") s.authorization = std::string(h.value.expose());
  }
  // Recorded before the script is consulted, so a request that finds no answer still shows in
  // seen().
  seen_.push_back(std::move(s));
  if (script_.empty())
    return kelvro_base::fail(
        kelvro_base::HttpError{kelvro_base::HttpErrorKind::Connect, "no answer scripted"});
  Answer a = std::move(script_.front());
  script_.pop_front();
  return a;
}

std::vector<ScriptedHttp::Seen> ScriptedHttp::seen() const {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_;
}

}  // namespace kelvro_testing
