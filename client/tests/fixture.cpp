/*
 * Starts real sessions for the tests, reads their output and ends them. The constructor notes the
 * pids of the main process and the application, which the destructor uses to kill both process
 * groups. wait_exit() stores the status it reaps in status_, and the destructor goes by that.
 */
#include "fixture.h"

#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace client_test {

qorvel::start_options built_program()
{
    qorvel::start_options options;
    options.program = QORVEL_BINARY;
    return options;
}

started_session::started_session(
    const std::string& id, const std::vector<std::string>& app, qorvel::start_options options)
    : paths_(id)
{
    if (options.program.empty())
        options.program = QORVEL_BINARY;
    main_pid_ = qorvel::start_session(paths_, app, options);
    app_pid_ = qorvel::read_session_pid(paths_).value_or(-1);
}

started_session::~started_session()
{
    if (app_pid_ > 0)
        (void)::kill(-app_pid_, SIGKILL); // the application leads a process group of its own
    // Once wait_exit() has reaped the main process, its pid may belong to another, so it is
    // neither signalled nor waited for again.
    if (main_pid_ > 0 && !status_) {
        (void)::kill(-main_pid_, SIGKILL);
        int status;
        (void)::waitpid(main_pid_, &status, 0);
    }
}

std::string started_session::fetch_until(const std::string& wanted, milliseconds limit)
{
    std::string all;
    auto deadline = qorvel::steady::now() + limit;
    // The limit is checked between fetches, and one fetch may wait up to 3 seconds.
    while (all.find(wanted) == std::string::npos && qorvel::steady::now() < deadline) {
        qorvel::fetch_result got = qorvel::fetch_batch(paths_, 3s);
        all += got.bytes;
        if (got.status == qorvel::fetch_status::gone)
            break;
    }
    return all;
}

std::optional<int> started_session::wait_exit(milliseconds limit)
{
    // A child can be reaped only once, so later calls get the stored status.
    if (status_)
        return status_;
    wait_until(
        [&] {
            int status = 0;
            if (::waitpid(main_pid_, &status, WNOHANG) != main_pid_)
                return false;
            status_ = status;
            return true;
        },
        limit);
    return status_;
}

std::string error_of(const std::function<void()>& body)
{
    try {
        body();
    } catch (const qorvel::client_error& e) {
        return e.what();
    }
    return "";
}

} // namespace client_test
