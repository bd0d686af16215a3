#pragma once
// The process's one deliberate way out: flush the logs, then end at once,
// without running static destructors that would race live threads.
namespace morvane {

[[noreturn]] void end_process(int code);

}  // namespace morvane
