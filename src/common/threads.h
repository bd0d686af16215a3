#pragma once
// Every thread starts through start_thread: it is named (the OS name is cut to
// 15 characters, the full name stays for logs), and an exception that escapes
// its body is logged as an unhandled exception and ends only that thread.
#include <functional>
#include <string>
#include <thread>

namespace morvane {

std::thread start_thread(std::string name, std::function<void()> body);

// The full name given to start_thread, "MainThread" for the thread that
// called mark_main_thread, else "Thread-<id>".
std::string current_thread_name();
void set_current_thread_name(const std::string& name);
void mark_main_thread();
bool is_main_thread();

}  // namespace morvane
