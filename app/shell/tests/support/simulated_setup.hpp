// A real engine that trades at the simulated exchange and fetches from the
// simulated signal service, held by a core handle as the application holds
// it, with the run service, the scheduler's state and a recording notifier
// beside it: what the run service's and the views' tests share.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "app/core/src/engine.hpp"
#include "app/core/src/source.hpp"
#include "app/core/src/store.hpp"
#include "app/core/tests/support/engine_fakes.hpp"
#include "app/shell/src/assembly.hpp"
#include "app/shell/src/dto.hpp"
#include "app/shell/src/error.hpp"
#include "app/shell/src/outcome.hpp"
#include "app/shell/src/run_service.hpp"
#include "app/shell/src/scheduler.hpp"
#include "app/shell/src/views.hpp"
#include "base/src/decimal.hpp"
#include "base/src/http.hpp"
#include "base/src/json.hpp"
#include "base/src/log.hpp"
#include "base/src/secret.hpp"
#include "base/src/time.hpp"
#include "brokers/src/okx.hpp"
#include "brokers/src/transport.hpp"
#include "sims/okx/src/okx_sim.hpp"
#include "sims/signal/src/signal_sim.hpp"
#include "testing/src/log_capture.hpp"
#include "testing/src/recording_notifier.hpp"
#include "testing/src/temp_dir.hpp"

// Readable failures: the records print as the page would receive them.
namespace kelvro_shell {
inline void PrintTo(const RunOutcomeDto& dto, std::ostream* os) {
  *os << kelvro_base::dump_compact(to_json(dto));
}
inline void PrintTo(const AppStateDto& dto, std::ostream* os) {
  *os << kelvro_base::dump_compact(to_json(dto));
}
inline void PrintTo(const PositionDto& dto, std::ostream* os) {
  *os << kelvro_base::dump_compact(to_json(dto));
}
inline void PrintTo(const Notice& notice, std::ostream* os) {
  *os << "(" << notice_title(notice.kind) << ", \"" << notice.body << "\")";
}
}  // namespace kelvro_shell

namespace shell_test {

using engine_fakes::dec;
using engine_fakes::SideConnection;
using engine_fakes::test_account;
using kelvro_shell::AlarmDto;
using kelvro_shell::AppStateDto;
using kelvro_shell::CoreHandle;
using kelvro_shell::Notice;
using kelvro_shell::NoticeKind;
using kelvro_shell::PositionDto;
using kelvro_shell::RunOutcomeDto;
using kelvro_shell::RunService;
using kelvro_shell::Scheduler;
using kelvro_shell::ShellError;
using kelvro_testing::RecordingNotifier;

inline const std::string kStrategy = "value_tilt_k10";
inline const std::string kExecuted = "리밸런싱 주문이 체결 확인까지 완료되었습니다.";
inline const std::string kRecovery =
    "이전 실행이 끝까지 확인되지 않아 새 주문을 멈춰 두었습니다. OKX에서 체결 내역을 확인한 뒤 "
    "「미확인 실행 초기화 후 다시 시도」를 누르세요(이미 산 만큼은 다시 사지 않고 부족분만 "
    "삽니다).";
inline const std::string kUnconfigured =
    "설정이 완료되지 않음 — 서버 URL·구독 토큰·OKX API 키 등록을 모두 마쳐야 실행한다";
inline const std::string kDuplicate = "중복 심볼 AAPL (A5)";
inline const std::string kOrderUnknownPrefix = "브로커: 주문 접수 여부 불확실(거래소 확인 필요): ";
inline const std::string kOrderPath = "/api/v5/trade/order";
inline const std::string kLatestPath = "/v1/artifact/latest";

// Both simulators and an engine over them, held by a core handle as the
// application holds it. The exchange has USDT and two stock tokens; the
// service publishes nothing until a test does.
class SimulatedSetup {
 public:
  SimulatedSetup() {
    kelvro_signal_sim::SimOptions opts;
    opts.populate = false;
    auto started = kelvro_signal_sim::SignalSim::start(opts);
    if (!started) throw std::runtime_error("signal simulator: " + started.error());
    signal = std::move(*started);
    okx.set_balance("USDT", dec("10000"));
    okx.add_stock_token({"AAPL", dec("100"), dec("100")});
    okx.add_stock_token({"MSFT", dec("200"), dec("200")});
    if (!okx.start()) throw std::runtime_error("exchange simulator did not start");

    auto transport = kelvro_brokers::NetTransport::with_base_url(okx.url());
    if (!transport) throw std::runtime_error("exchange transport");
    auto broker = std::make_unique<kelvro_brokers::OkxBroker>(
        std::make_unique<kelvro_brokers::NetTransport>(std::move(*transport)),
        okx.api_credentials(), kelvro_brokers::OkxTimings::zero());
    auto source = std::make_unique<kelvro_core::HttpSource>(
        signal->url(), kelvro_base::SecretString(signal->token()), kStrategy,
        std::make_shared<kelvro_base::CurlHttpClient>());
    auto core = kelvro_core::KelvroCore::open_for_account(
        base_path(), std::move(broker), std::move(source), signal->public_key(), test_account());
    if (!core) throw std::runtime_error("engine: " + core.error().display());
    auto guard = handle.lock();
    if (!guard) throw std::runtime_error("handle");
    guard->replace(kelvro_shell::ShellRuntime(std::move(*core)));
  }

  // Publishes an artifact effective today (the run takes the current time)
  // and returns its hash.
  std::string publish() {
    const auto today = kelvro_base::CalendarDate::of(std::chrono::system_clock::now());
    kelvro_signal_sim::ArtifactSpec spec;
    spec.holdings = {{"AAPL", "0.5"}, {"MSFT", "0.5"}};
    spec.effective_from = today.to_string();
    spec.as_of = today.plus_days(-1).to_string();
    return signal->publish(kStrategy, spec).hash;
  }

  // Works on the engine directly, as a scheduled cycle would, leaving no
  // record and no notification behind.
  void with_engine(const std::function<void(kelvro_core::KelvroCore&)>& use) {
    auto guard = handle.lock();
    ASSERT_TRUE(guard) << guard.error();
    ASSERT_NE(guard->core(), nullptr);
    use(*guard->core());
  }

  // A cycle whose orders the exchange answers with a server error: their
  // fate is unknown, so the run stays unconfirmed.
  void leave_an_unconfirmed_run() {
    okx.script_fault({"POST", kOrderPath, 100, kelvro_okx_sim::Fault::status_code(500)});
    with_engine([](kelvro_core::KelvroCore& engine) {
      auto report = engine.run_cycle(std::chrono::system_clock::now());
      ASSERT_FALSE(report);
      ASSERT_EQ(engine.pending().size(), 1u);
    });
  }

  std::filesystem::path base_path() const { return dir.path() / "kelvro.db"; }
  std::filesystem::path journal_file() const {
    return kelvro_core::Store::account_file_path(base_path(), test_account());
  }

  std::unique_ptr<kelvro_signal_sim::SignalSim> signal;
  kelvro_okx_sim::OkxSim okx;
  kelvro_testing::TempDir dir{"kelvro-runs", kelvro_testing::TempDir::Medium::Memory};
  CoreHandle handle;
  Scheduler scheduler{false, std::nullopt};
  RunService runs;
  RecordingNotifier notifier;
};

// A holder that throws while it has the handle leaves it poisoned.
inline void poison(CoreHandle& handle) {
  std::thread thrower([&] {
    try {
      auto guard = handle.lock();
      ASSERT_TRUE(guard);
      throw std::runtime_error("bug while holding the engine");
    } catch (const std::runtime_error&) {
    }
  });
  thrower.join();
  ASSERT_TRUE(handle.poisoned());
}

}  // namespace shell_test
