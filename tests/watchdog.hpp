// SPDX-License-Identifier: MIT
// For tests whose fault is a hang: a watch that ends the process, with a line
// naming what hung, when it is not called off in time. The limit is far
// beyond what the work takes; it turns a hang into a failure, not a measure.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace vv {

class Watchdog {
public:
    explicit Watchdog(const char* what, std::chrono::seconds limit = std::chrono::seconds(60))
        : thread([this, what, limit] {
              std::unique_lock<std::mutex> hold(mutex);
              if (!cv.wait_for(hold, limit, [this] { return off; })) {
                  std::fprintf(stderr, "hung: %s\n", what);
                  std::fflush(stderr);
                  std::_Exit(99);
              }
          })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> hold(mutex);
            off = true;
        }
        cv.notify_all();
        thread.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex mutex;
    std::condition_variable cv;
    bool off = false;
    std::thread thread;  // last: started once the rest is made
};

}  // namespace vv
