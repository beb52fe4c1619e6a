#include "brokers/src/keys.hpp"

#include <algorithm>
#include <cctype>

#include "brokers/src/okx.hpp"

namespace kelvro_brokers {

using kelvro_base::fail;
using kelvro_base::Result;

std::string KeyringError::display() const {
  switch (kind) {
    case Kind::Serialize:
      return "키체인 데이터 직렬화 실패: " + detail;
    case Kind::Store:
      return "키체인 저장 실패: " + detail;
    case Kind::LookupRefused:
      return "키체인 조회 거부 — 없는 참조이거나 이미 폐기됨: " + detail;
    case Kind::Delete:
      return "키체인 삭제 실패: " + detail;
    case Kind::CorruptRecord:
      return "키체인 저장 데이터 형식 오류";
    case Kind::Access:
      return "키체인 접근 오류: " + detail;
  }
  return "키체인 접근 오류: " + detail;
}

KeyError KeyError::from_okx(const OkxError& e) {
  KeyError k;
  switch (e.kind) {
    case OkxError::Kind::Transport:
      k.kind = Kind::Transport;
      k.transport = e.transport;
      break;
    case OkxError::Kind::Http:
      k.kind = Kind::Http;
      k.status = e.status;
      k.body = e.body;
      break;
    case OkxError::Kind::Api:
      k.kind = Kind::Api;
      k.code = e.code;
      k.message = e.message;
      break;
    case OkxError::Kind::BadResponse:
      k.kind = Kind::BadResponse;
      k.message = e.message;
      break;
  }
  return k;
}

std::string KeyError::display() const {
  switch (kind) {
    case Kind::ReadBackFailed:
      return "키 권한 되읽기 실패: " + message;
    case Kind::WithdrawalPermission:
      return "출금(withdrawal) 권한이 있는 키는 등록 불가 — 거부 (perm=" + message + ")";
    case Kind::ReadOnly:
      return "trade 권한이 없는 읽기 전용 키는 등록 불가 — 거부 (perm=" + message + ")";
    // The client's errors read the same whichever layer reports them.
    case Kind::Transport:
      return OkxError::of_transport(transport).display();
    case Kind::Http:
      return OkxError::of_http(status, body).display();
    case Kind::Api:
      return OkxError::of_api(code, message).display();
    case Kind::BadResponse:
      return OkxError::bad(message).display();
    case Kind::Keyring:
      return "키체인 오류: " + keyring.display();
  }
  return "키 권한 되읽기 실패: " + message;
}

namespace {
std::string ascii_lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return s;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
}  // namespace

bool KeyReport::has_withdrawal() const {
  return std::any_of(perms.begin(), perms.end(), [](const std::string& p) {
    return ascii_lower(p).find("withdraw") != std::string::npos;
  });
}

bool KeyReport::has_trade() const {
  return std::any_of(perms.begin(), perms.end(), [](const std::string& p) {
    std::string l = ascii_lower(p);
    return l.find("trade") != std::string::npos && l.find("withdraw") == std::string::npos;
  });
}

std::string KeyReport::perms_text() const {
  std::string out;
  for (std::size_t i = 0; i < perms.size(); ++i) {
    if (i) out += ',';
    out += perms[i];
  }
  return out;
}

Result<KeyReport, KeyError> OkxClient::read_account_config(const ApiCredentials& c) {
  auto body =
      send_signed_raw(HttpMethod::Get, "/api/v5/account/config", std::nullopt, std::nullopt, c);
  if (!body) return fail(KeyError::from_okx(body.error()));
  auto data = parse_envelope(*body);
  if (!data) return fail(KeyError::from_okx(data.error()));
  if (!data->is_array() || data->empty())
    return fail(KeyError::of(KeyError::Kind::BadResponse, "account/config data 비어 있음"));
  const auto& first = data->front();
  KeyReport report;
  auto acct = str_field(first, "acctId");
  if (acct) {
    report.account_id = *acct;
  } else {
    auto uid = str_field(first, "uid");
    if (!uid) return fail(KeyError::from_okx(uid.error()));
    report.account_id = *uid;
  }
  auto type = str_field(first, "type");
  if (!type) return fail(KeyError::from_okx(type.error()));
  report.account_type = *type;
  auto perm = str_field(first, "perm");
  if (!perm) return fail(KeyError::from_okx(perm.error()));
  std::string_view rest = *perm;
  while (true) {
    auto comma = rest.find(',');
    std::string_view part = rest.substr(0, comma);
    while (!part.empty() && is_blank(part.front())) part.remove_prefix(1);
    while (!part.empty() && is_blank(part.back())) part.remove_suffix(1);
    if (!part.empty()) report.perms.emplace_back(part);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (report.perms.empty())
    return fail(KeyError::of(KeyError::Kind::BadResponse, "perm 비어 있음"));
  return report;
}

}  // namespace kelvro_brokers
