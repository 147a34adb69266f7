// The options of the link to a NATS cluster: --publish (the publish view's)
// and --follow, and the name and sign-in the two share. The publish view's
// row brings them all to the command line.
#include "cluster/cluster_options.h"

#include "report.h"

#include <cstring>

namespace {

// A credentials file holds a JWT and a key seed: a few kilobytes at most.
constexpr std::size_t MOST_CREDENTIALS_BYTES = 16384;

// Builds without the NATS client library (Windows among them) cannot
// publish or follow, and their usage says so.
#ifdef DISPLAY_LISTENER_CLUSTER
constexpr bool HAS_CLUSTER = true;
constexpr char CLUSTER_LINES[] =
    "With a NATS cluster (URLS: nats://HOST:PORT or tls://HOST:PORT, several separated by ','):\n"
    "  --publish URLS     publish the presentation to the cluster's JetStream as --display NAME\n"
    "  --follow URLS      serve no client: show the presentation NAME from the cluster on --web\n"
    "  --display NAME     the presentation's name (letters, digits, '-' and '_', at most 64)\n"
    "  --no-steer         a follower whose pages only show: their commands are refused\n"
    "  --nats-creds FILE  connect with the NATS credentials in FILE\n"
    "  --nats-user FILE   connect as the USER:PASSWORD on the first line of FILE\n"
    "  --nats-ca FILE     trust the cluster's TLS certificates signed by the CA in FILE\n";
#else
constexpr bool HAS_CLUSTER = false;
constexpr char CLUSTER_LINES[] =
    "--publish and --follow (a NATS cluster) are not in this build: it has no NATS client library.\n";
#endif

constexpr view_option CLUSTER_OPTION_LIST[] = {
    {"--publish", true, nullptr},   {"--follow", true, nullptr},     {"--display", true, nullptr},
    {"--no-steer", false, nullptr}, {"--nats-creds", true, nullptr}, {"--nats-user", true, nullptr},
    {"--nats-ca", true, nullptr},
};

struct text_option {
    const char* name;
    const char* listener_options::*field;
};

constexpr text_option CLUSTER_TEXT_OPTIONS[] = {
    {"--publish", &listener_options::publish_urls},     {"--follow", &listener_options::follow_urls},
    {"--display", &listener_options::display_name},     {"--nats-creds", &listener_options::nats_credentials_path},
    {"--nats-user", &listener_options::nats_user_path}, {"--nats-ca", &listener_options::nats_ca_path},
};

bool is_display_name(const char* name)
{
    std::size_t length = std::strlen(name);
    if (length == 0 || length > MOST_DISPLAY_NAME_CHARACTERS)
        return false;
    for (const char* at = name; *at != '\0'; ++at) {
        const char c = *at;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    }
    return true;
}

// USER:PASSWORD, the user not empty; what it holds is never reported.
bool read_nats_user_file(const char* path, char (&user)[MOST_NATS_USER_CHARACTERS + 1])
{
    if (!read_owners_line("--nats-user", path, user, sizeof user))
        return false;
    const char* colon = std::strchr(user, ':');
    if (colon != nullptr && colon != user)
        return true;
    std::memset(user, 0, sizeof user);
    report("display_listener: --nats-user: '%s' holds no USER:PASSWORD line", path);
    return false;
}

// A credentials file as the cluster's tools write it: the user's JWT, then
// the seed of its key. The library reads it again at each connection; it is
// read here for the checks alone, so that a wrong file is said at start.
bool check_nats_credentials_file(const char* path)
{
    char text[MOST_CREDENTIALS_BYTES];
    if (!read_owners_file("--nats-creds", path, text, sizeof text))
        return false;
    const bool whole = std::strstr(text, "-----BEGIN NATS USER JWT-----") != nullptr &&
                       std::strstr(text, "-----BEGIN USER NKEY SEED-----") != nullptr;
    std::memset(text, 0, sizeof text);
    if (!whole)
        report("display_listener: --nats-creds: '%s' holds no user JWT and key seed (a .creds file)", path);
    return whole;
}

bool set_cluster_text(const text_option& option, const char* value, listener_options& options)
{
    if (!HAS_CLUSTER) {
        report("display_listener: %s: this build has no NATS client library", option.name);
        return false;
    }
    if (*value == '\0') {
        report("display_listener: %s: the value is empty", option.name);
        return false;
    }
    if (option.field == &listener_options::display_name && !is_display_name(value)) {
        report("display_listener: --display: '%s' is not a name of letters, digits, '-' and '_' (at most %llu)",
               value, static_cast<unsigned long long>(MOST_DISPLAY_NAME_CHARACTERS));
        return false;
    }
    if (option.field == &listener_options::nats_user_path && !read_nats_user_file(value, options.nats_user))
        return false;
    if (option.field == &listener_options::nats_credentials_path && !check_nats_credentials_file(value))
        return false;
    options.*option.field = value;
    options.publish = options.publish_urls != nullptr;
    return true;
}

} // namespace

const view_option* const CLUSTER_OPTIONS = CLUSTER_OPTION_LIST;
const std::size_t CLUSTER_OPTION_COUNT = sizeof CLUSTER_OPTION_LIST / sizeof CLUSTER_OPTION_LIST[0];
const char* const CLUSTER_USAGE = CLUSTER_LINES;

bool set_cluster_option(const view_option& option, const char* value, listener_options& options)
{
    if (value == nullptr) {
        options.no_steer = true;
        return true;
    }
    for (const text_option& text : CLUSTER_TEXT_OPTIONS)
        if (std::strcmp(text.name, option.name) == 0)
            return set_cluster_text(text, value, options);
    return false;
}

// What the cluster's options ask of one another; false with the reason
// reported.
bool cluster_options_fit(const listener_options& options)
{
    const bool linked = options.publish_urls != nullptr || options.follow_urls != nullptr;
    const char* problem = nullptr;
    if (options.publish_urls != nullptr && options.follow_urls != nullptr)
        problem = "--publish, --follow: a listener publishes or follows, not both";
    else if (linked && options.display_name == nullptr)
        problem = "--display: --publish and --follow need the presentation's name";
    else if (!linked && (options.display_name != nullptr || options.nats_credentials_path != nullptr ||
                         options.nats_user_path != nullptr || options.nats_ca_path != nullptr))
        problem = "--display, --nats-*: mean nothing without --publish or --follow";
    else if (options.no_steer && options.follow_urls == nullptr)
        problem = "--no-steer: only a follower (--follow) has pages that may not steer";
    else if (options.follow_urls != nullptr && !options.web)
        problem = "--follow: a follower serves its viewers on --web [ADDR:]PORT";
    else if (options.follow_urls != nullptr && options.screen)
        problem = "--follow: a follower has no --screen (it serves no client of its own)";
    else if (options.nats_credentials_path != nullptr && options.nats_user_path != nullptr)
        problem = "--nats-creds, --nats-user: one way to sign in, not both";
    if (problem != nullptr)
        report("display_listener: %s", problem);
    return problem == nullptr;
}
