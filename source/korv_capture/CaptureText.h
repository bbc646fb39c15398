// Internal to the capture: every text the capture prints or writes into a
// file's comments, in one place.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace capture_text {

// Why a file holds no query session (the file's "korv.query=none reason=").
constexpr const char* NO_QUERY_SERVER = "no query server given";
constexpr const char* NO_LOGIN_ASKED = "--no-login";
constexpr const char* UNREACHABLE = "query server %s unreachable: %s";
constexpr const char* CONNECT_TIMEOUT = "query server %s did not answer the connection within %d s";
constexpr const char* LOGIN_REFUSED = "login refused: %d %s";
constexpr const char* LOGIN_TIMEOUT = "no login response within %d s";
constexpr const char* SESSION_LOST = "query session lost: %s";
constexpr const char* SESSION_CLOSED = "the server closed the connection";
constexpr const char* SESSION_SILENT = "nothing received for %d s";
constexpr const char* HELD_TOO_LONG =
    "the login was not answered before %llu MiB of datagrams waited";
constexpr const char* ENDED_BEFORE_LOGIN = "the capture ended before the login was answered";

// File comments.
constexpr const char* COMMENT_QUERY_RECORDED = "korv.query=recorded";
constexpr const char* COMMENT_QUERY_NONE = "korv.query=none reason=%s";
constexpr const char* COMMENT_RCVBUF = "korv.rcvbuf=%d";
constexpr const char* COMMENT_VERSION = "korv.version=1";

// Lines on standard error, each after "korv_md_capture: ".
constexpr const char* MULTICAST_ALONE = "%s: no query session (%s); recording the multicast alone";
constexpr const char* RECONNECTING = "%s: %s; logging in again in %d s";
constexpr const char* QUERY_REFUSED = "%s: query %u for topic %u refused: %d %s";
constexpr const char* RCVBUF_SHORT =
    "%s: asked for a receive buffer of %d bytes, the kernel granted %d";
constexpr const char* PROGRESS = "%.0f s, %s";
constexpr const char* SUMMARY = "%s: %.1f s, %s";
constexpr const char* RECEIVE_FAILED = "receiving from %s failed: %s";
constexpr const char* BAD_GROUP_LOCATION =
    "bad location '%s': expected udpg://group:port[@interface][#source]";
constexpr const char* CANNOT_JOIN = "cannot join %s: %s";
constexpr const char* BAD_QUERY_LOCATION = "bad query location '%s': expected tcp://address:port";

// Files.
constexpr const char* FILE_FAILED = "%s: %s";
constexpr const char* SHORT_WRITE = "short write";
constexpr const char* NO_FILE = "no file open";
constexpr const char* NEVER_STARTED = "%s: packets held for a section that never started";

// The command line; USAGE_HINT follows each of the others.
constexpr const char* BAD_ARGUMENT = "bad argument '%s'";
constexpr const char* UNKNOWN_OPTION = "unknown option '%s'";
constexpr const char* BAD_VALUE = "bad value for %s: '%s'";
constexpr const char* NEED_OUT_AND_GROUP =
    "give --out FILE and at least one --group udpg://... location";
constexpr const char* NEED_CREDENTIALS =
    "--query needs --participant and --user (and --password), or --no-login";
constexpr const char* USAGE_HINT = "%s: %s\nTry '%s --help'.\n";

}  // namespace capture_text

namespace capture_text {

// The text of one of the formats above.
inline std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline std::string format(const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// One line on standard error, after the program's name.
inline void say(const std::string& line)
{
    fprintf(stderr, "korv_md_capture: %s\n", line.c_str());
}

}  // namespace capture_text
