/*
 * Translates between the stored region and demo settings and an environment value, and derives
 * from that value the keychain item, the journal file and the wording of a key error. The derived
 * names must stay stable, because a key or journal saved under one name is not found under
 * another.
 */
#include "app/shell/src/environment.hpp"

#include "base/src/json.hpp"

namespace kelvro_shell {

OkxEnvironment environment_of(const ShellSettings& settings) {
  OkxEnvironment env;
  // Both an absent region and a name parse_region does not know end up as Global, so reading the
  // settings cannot fail here.
  if (settings.okx_region)
    env.region = kelvro_brokers::parse_region(*settings.okx_region).value_or(OkxRegion::Global);
  env.demo_trading = settings.okx_demo_trading.value_or(false);
  return env;
}

void record_environment(ShellSettings& settings, const OkxEnvironment& env) {
  settings.okx_region = std::string(kelvro_brokers::region_name(env.region));
  settings.okx_demo_trading = env.demo_trading;
}

std::string okx_key_reference(const OkxEnvironment& env) {
  std::string reference = "okx-api-key";
  // Global live trading keeps the bare name. A region named "eea" with demo trading gives
  // "okx-api-key-eea-demo", so each combination has its own item.
  if (env.region != OkxRegion::Global) reference += "-" + std::string(region_name(env.region));
  if (env.demo_trading) reference += "-demo";
  return reference;
}

std::string_view journal_file_name(const OkxEnvironment& env) {
  // Only the demo flag counts: the regions share a file name.
  return env.demo_trading ? kDemoJournalFileName : std::string_view("kelvro.db");
}

bool is_environment_mismatch(const kelvro_brokers::KeyError& e) {
  using Kind = kelvro_brokers::ExchangeFailure::Kind;
  const kelvro_brokers::ExchangeFailure* failure = e.exchange();
  if (!failure) return false;
  if (failure->kind() == Kind::Api) return failure->code() == kelvro_brokers::kEnvironmentMismatchCode;
  // The exchange refuses a key of the other environment with HTTP 401, its
  // code in the answer's envelope.
  if (failure->kind() != Kind::Http || failure->status() != 401) return false;
  // A body that does not parse, is no object or has no text code counts as no mismatch, and
  // key_error_in then reports the original error. A numeric code does not match either.
  auto body = kelvro_base::parse_json(failure->body());
  if (!body || !body->is_object()) return false;
  auto code = body->find("code");
  return code != body->end() && code->is_string() &&
         code->get_ref<const std::string&>() == kelvro_brokers::kEnvironmentMismatchCode;
}

ShellError key_error_in(const kelvro_brokers::KeyError& e, const OkxEnvironment& env) {
  if (!is_environment_mismatch(e)) return ShellError::from(e);
  const std::string here = environment_label(env);
  std::string cause;
  // In live trading the same code fits a demo key or another region's key, so that text names
  // both.
  if (env.demo_trading)
    cause = "실거래 계정에서 만든 키로 보입니다 — OKX 모의투자 화면에서 만든 API 키를 넣어 주세요";
  else
    cause = "모의투자용 키이거나 다른 지역(OKX 법인) 계정의 키로 보입니다 — 실거래 계정에서 만든 키를 넣거나 "
            "지역·모의투자 설정을 키에 맞게 바꿔 주세요";
  return ShellError::key("이 키는 " + here + " 환경의 키가 아닙니다. " + cause + " (거래소 code=" +
                         std::string(kelvro_brokers::kEnvironmentMismatchCode) + ")");
}

}  // namespace kelvro_shell
