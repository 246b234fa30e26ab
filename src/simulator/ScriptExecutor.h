#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Runs the host's integration scripts (factory reset, shutdown, software update) with /bin/sh: argv is
// {sh, script, arguments…}, never a command string; stdin is /dev/null. A detached run returns once the
// child is started and a waiting thread logs its raw wait status; a blocking run waits on the caller's
// thread. At most one run per script path is in flight: a second request meanwhile is refused (false and
// a log line), so a burst of requests starts one shell.
//
// Threads: any thread; the in-flight set has its own mutex.
class ScriptExecutor {
public:
    virtual ~ScriptExecutor() = default;
    virtual bool executeDetached(const std::string& path, const std::vector<std::string>& arguments,
                                 const char* context) = 0;
    virtual bool executeBlocking(const std::string& path, const std::vector<std::string>& arguments,
                                 const char* context) = 0;
    // A blocking run whose wait is bounded: true only when the script ended with status 0 within
    // `bound`. When the bound passes or `cancelled` turns true first, the caller gets false at once and
    // the script runs on (a waiting thread reaps it and keeps the path claimed until then).
    virtual bool executeBlockingFor(const std::string& path, const std::vector<std::string>& arguments,
                                    const char* context, std::chrono::milliseconds bound,
                                    const std::function<bool()>& cancelled) = 0;
    // Detached runs still in flight.
    virtual size_t runningCount() const = 0;

    static std::unique_ptr<ScriptExecutor> create();
};

// 'word' with every ' written as '\'' (for log lines showing a command).
std::string quotePosixShell(const std::string& word);
