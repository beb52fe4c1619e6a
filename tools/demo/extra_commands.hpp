// Commands a program serves in front of the application's own, through the
// same dispatcher seam the window and the bridge call: each by name, run on
// a thread of its own, a bounded number at once, and no exception of one
// ever reaching the caller.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/src/ipc.hpp"
#include "base/src/json.hpp"
#include "base/src/result.hpp"

namespace kelvro_demo {

struct ExtraCommand {
  std::string name;
  // The argument object's JSON text in, the result or an error's display
  // text out.
  std::function<kelvro_base::Result<kelvro_base::OrderedJson, std::string>(
      std::string_view args_json)>
      run;
};

// How many of the extra commands may run at once; one more is answered
// with kExtraCommandsBusy.
inline constexpr std::size_t kExtraCommandsInFlight = 4;
inline constexpr std::string_view kExtraCommandsBusy = "처리 중인 명령이 많습니다. 잠시 후 다시 시도하세요";
inline constexpr std::string_view kExtraCommandFailed = "명령을 처리하지 못했습니다";
inline constexpr std::string_view kNoCommandThread = "명령을 처리할 스레드를 시작하지 못했습니다";

// `commands` by their names, every other name to `next`.
std::shared_ptr<kelvro_shell::IpcDispatcher> with_extra_commands(
    std::vector<ExtraCommand> commands, std::shared_ptr<kelvro_shell::IpcDispatcher> next);

}  // namespace kelvro_demo
