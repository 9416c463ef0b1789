// What a user meant by an id that names no session: a bare id is looked up in
// the per-user session directory only, never guessed elsewhere (a session in
// a shared working directory must not stand in for one's own), so the message
// says where it looked and what lives there instead.

#include "attach.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

// At most this many ids are named in one line.
constexpr std::size_t NAMED_MAX = 8;

bool exists(const std::string& path)
{
    struct stat info { };
    return ::lstat(path.c_str(), &info) == 0;
}

bool is_bare(const std::string& id)
{
    return id.find('/') == std::string::npos;
}

// A live session of id in the working directory whose pid file is ours.
bool own_session_here(const std::string& id)
{
    qorvel::session_paths here("./" + id);
    struct stat pid_file { };
    return ::lstat(here.pid.c_str(), &pid_file) == 0 && pid_file.st_uid == ::geteuid()
        && qorvel::session_alive(here);
}

std::string named(const std::vector<std::string>& ids)
{
    std::string text;
    for (std::size_t i = 0; i < ids.size() && i < NAMED_MAX; ++i)
        text += (i == 0 ? "" : ", ") + printable(ids[i]);
    if (ids.size() > NAMED_MAX)
        text += " and " + std::to_string(ids.size() - NAMED_MAX) + " more";
    return text;
}

// The ids of the sessions in dir that a client can attach to: alive and not
// ending, sorted.
std::vector<std::string> attachable_sessions(const std::string& dir)
{
    std::vector<std::string> ids;
    for (const qorvel::session_info& session : qorvel::list_sessions(dir))
        if (!qorvel::session_ending(session.paths))
            ids.push_back(session.paths.name);
    return ids;
}

} // namespace

void check_session_exists(const qorvel::session_paths& paths, const std::string& id)
{
    if (exists(paths.out) || exists(paths.pid))
        return;
    const std::string shown = printable(id);
    if (!is_bare(id))
        throw attach_error("no session " + shown + " (nothing in " + printable(paths.dir) + ")");
    std::string missing = "no session " + shown + " in " + printable(paths.dir);
    if (own_session_here(id))
        throw attach_error(missing + "; ./" + shown
            + " is a session in the working directory: attach to it with qorvel-attach ./" + shown);
    std::vector<std::string> live = attachable_sessions(paths.dir);
    if (live.empty())
        throw attach_error(
            missing + ", where none runs; qorvel-attach -c " + shown + " APPLICATION starts one");
    throw attach_error(missing + "; " + (live.size() == 1 ? "the one there is " : "there are ")
        + named(live) + " (qorvel-attach -l lists them)");
}
