#pragma once
// Last-resort logging of failures nobody caught.
#include <QCoreApplication>
#include <exception>
#include <string>

namespace morvane {

// "UNHANDLED EXCEPTION (main thread): TYPE: TEXT" at CRITICAL.
void log_unhandled_main_exception(std::exception_ptr eptr);
// "UNHANDLED EXCEPTION in thread 'NAME': TYPE: TEXT" at CRITICAL.
void log_unhandled_thread_exception(const std::string& thread_name, std::exception_ptr eptr);

// std::terminate logs at CRITICAL (with the failure and a stack) before the
// process ends; the main thread is marked for naming.
void install_crash_hooks();

// The current stack as text, one frame a line.
std::string stack_text();

// An application whose event dispatch never lets an exception escape into
// Qt's event loop: it is logged as unhandled and the loop goes on.
template <class Base>
class GuardedApplication : public Base {
 public:
  using Base::Base;
  bool notify(QObject* receiver, QEvent* event) override {
    try {
      return Base::notify(receiver, event);
    } catch (...) {
      log_unhandled_main_exception(std::current_exception());
      return false;
    }
  }
};

}  // namespace morvane
