/*
 * Answers queued through one copy are handed out by send on another, because the queue and the
 * record sit in one State behind one mutex. New entries join the back of the queue and send takes
 * the front, so answers go out in the order they were queued.
 */
#include "testing/src/scripted_transport.hpp"

namespace kelvro_testing {

using kelvro_base::fail;
using kelvro_base::Result;
using kelvro_brokers::TransportError;
using kelvro_brokers::TransportResponse;

ScriptedTransport::ScriptedTransport() : state_(std::make_shared<State>()) {}

void ScriptedTransport::push(std::uint16_t status, std::string body) {
  std::lock_guard lk(state_->mu);
  Entry e;
  e.response = TransportResponse{status, std::move(body)};
  state_->queue.push_back(std::move(e));
}

void ScriptedTransport::push_error(TransportError error) {
  std::lock_guard lk(state_->mu);
  Entry e;
  e.is_error = true;
  e.error = std::move(error);
  state_->queue.push_back(std::move(e));
}

// Takes no lock itself: push locks the mutex, which is not recursive. The text is pasted in
// unescaped, so it must be a complete JSON value.
void ScriptedTransport::push_ok(std::string_view data_json) {
  push(200, "{\"code\":\"0\",\"msg\":\"\",\"data\":" + std::string(data_json) + "}");
}

std::vector<RecordedRequest> ScriptedTransport::requests() const {
  std::lock_guard lk(state_->mu);
  return state_->seen;
}

std::size_t ScriptedTransport::remaining() const {
  std::lock_guard lk(state_->mu);
  return state_->queue.size();
}

Result<TransportResponse, TransportError> ScriptedTransport::send(
    const kelvro_brokers::SignedRequest& request) {
  std::lock_guard lk(state_->mu);
  RecordedRequest r;
  r.method = request.method;
  r.path = request.path;
  r.body = request.body;
  for (const auto& h : request.headers)
    r.headers.emplace_back(h.name, std::string(h.value.expose()));
  // Recorded before the queue is checked, so a request beyond the script still shows in
  // requests().
  state_->seen.push_back(std::move(r));
  if (state_->queue.empty()) return fail(TransportError::send(std::string(kScriptExhausted)));
  Entry e = std::move(state_->queue.front());
  state_->queue.pop_front();
  if (e.is_error) return fail(std::move(e.error));
  return std::move(e.response);
}

}  // namespace kelvro_testing
