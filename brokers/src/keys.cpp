/*
 * Reads an API key's account and permissions back from the exchange, and words the errors of that
 * path and of the keychain for the user. read_account_config sends one signed request, unwraps the
 * answer and fills a KeyReport, stopping at the first failure with a KeyError. A KeyError holds
 * exactly one cause in a variant, and its kind and texts are derived from that cause, so they
 * cannot disagree with it. The report only describes the key: refusing one that can withdraw or
 * cannot trade is left to whoever reads the report.
 */
#include "brokers/src/keys.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <variant>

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

namespace {

using kelvro_base::Overloaded;

// message() returns a reference, so a cause without a message needs a string that outlives the
// call.
const std::string& no_text() {
  static const std::string empty;
  return empty;
}

}  // namespace

// BadResponse breaks out to the last return, which therefore also takes a value outside the enum.
KeyError KeyError::of(Kind k, std::string msg) {
  switch (k) {
    case Kind::ReadBackFailed:
      return KeyError(ReadBackFailed{std::move(msg)});
    case Kind::WithdrawalPermission:
      return KeyError(WithdrawalPermission{std::move(msg)});
    case Kind::ReadOnly:
      return KeyError(ReadOnly{std::move(msg)});
    case Kind::Transport:
      return KeyError(ExchangeFailure::of_transport(TransportError::send(std::move(msg))));
    case Kind::Http:
      return KeyError(ExchangeFailure::of_http(0, std::move(msg)));
    case Kind::Api:
      return KeyError(ExchangeFailure::of_api({}, std::move(msg)));
    case Kind::BadResponse:
      break;
    case Kind::Keyring:
      return of_keyring(KeyringError{KeyringError::Kind::Access, std::move(msg)});
  }
  return KeyError(ExchangeFailure::bad(std::move(msg)));
}

KeyError KeyError::from_okx(const OkxError& e) { return KeyError(ExchangeFailure(e)); }

// Four of the kinds share the single ExchangeFailure alternative, so exchange_kind_as has to tell
// them apart; the others follow from the alternative alone.
KeyError::Kind KeyError::kind() const {
  return std::visit(Overloaded{
                        [](const ReadBackFailed&) { return Kind::ReadBackFailed; },
                        [](const WithdrawalPermission&) { return Kind::WithdrawalPermission; },
                        [](const ReadOnly&) { return Kind::ReadOnly; },
                        [](const ExchangeFailure& f) { return exchange_kind_as<Kind>(f); },
                        [](const KeyringError&) { return Kind::Keyring; },
                    },
                    cause_);
}

// The return types are spelled out because a deduced one would drop the reference and return a
// copy. The result is valid as long as this error lives and is not assigned to. A keychain error
// gives empty text here; its detail is reached through keyring() or display().
const std::string& KeyError::message() const {
  return std::visit(Overloaded{
                        [](const ReadBackFailed& e) -> const std::string& { return e.message; },
                        [](const WithdrawalPermission& e) -> const std::string& { return e.perms; },
                        [](const ReadOnly& e) -> const std::string& { return e.perms; },
                        [](const ExchangeFailure& f) -> const std::string& { return f.message(); },
                        [](const KeyringError&) -> const std::string& { return no_text(); },
                    },
                    cause_);
}

std::string KeyError::display() const {
  return std::visit(
      Overloaded{
          [](const ReadBackFailed& e) { return "키 권한 되읽기 실패: " + e.message; },
          [](const WithdrawalPermission& e) {
            return "출금(withdrawal) 권한이 있는 키는 등록 불가 — 거부 (perm=" + e.perms + ")";
          },
          [](const ReadOnly& e) {
            return "trade 권한이 없는 읽기 전용 키는 등록 불가 — 거부 (perm=" + e.perms + ")";
          },
          // The client's errors read the same whichever layer reports them.
          [](const ExchangeFailure& f) { return f.display(); },
          [](const KeyringError& k) { return "키체인 오류: " + k.display(); },
      },
      cause_);
}

namespace {
// Changes only the bytes A to Z and leaves all others alone, so UTF-8 text passes through intact
// whatever the locale.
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

// Matches part of a name, so "withdraw" and "Withdrawal" both count.
bool KeyReport::has_withdrawal() const {
  return std::any_of(perms.begin(), perms.end(), [](const std::string& p) {
    return ascii_lower(p).find("withdraw") != std::string::npos;
  });
}

// Each permission is judged on its own: the list "trade,withdraw" has trade, but a single
// permission named "trade_withdraw" does not count as one.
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
  // front() below needs a non-empty array. Only the first entry is read.
  if (!data->is_array() || data->empty())
    return fail(KeyError::of(KeyError::Kind::BadResponse, "account/config data 비어 있음"));
  const auto& first = data->front();
  KeyReport report;
  auto acct = str_field(first, "acctId");
  if (acct) {
    report.account_id = *acct;
  } else {
    // Reached when acctId could not be read as text, for whatever reason; if uid fails too, the
    // caller sees the uid error.
    auto uid = str_field(first, "uid");
    if (!uid) return fail(KeyError::from_okx(uid.error()));
    report.account_id = *uid;
  }
  auto type = str_field(first, "type");
  if (!type) return fail(KeyError::from_okx(type.error()));
  report.account_type = *type;
  auto perm = str_field(first, "perm");
  if (!perm) return fail(KeyError::from_okx(perm.error()));
  // A view into *perm, which outlives the loop; the parts are copied into the report. "read_only,
  // trade," yields "read_only", then "trade" without its space, then an empty part that is
  // dropped.
  std::string_view rest = *perm;
  while (true) {
    auto comma = rest.find(',');
    std::string_view part = rest.substr(0, comma);
    while (!part.empty() && is_blank(part.front())) part.remove_prefix(1);
    while (!part.empty() && is_blank(part.back())) part.remove_suffix(1);
    if (!part.empty()) report.perms.emplace_back(part);
    // Must come before the next line: npos + 1 wraps to 0, so nothing would be removed and the
    // loop would read the last part forever.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // A text of only commas and blanks ends here. An empty list would otherwise make
  // has_withdrawal() answer false for a key whose permissions are unknown.
  if (report.perms.empty())
    return fail(KeyError::of(KeyError::Kind::BadResponse, "perm 비어 있음"));
  return report;
}

}  // namespace kelvro_brokers
