/*
 * Starts the gateway process: settings are gathered from the environment, overridden by the
 * command line, checked as a whole and handed to one Gateway object. That object is bound, its
 * port is announced, and it then serves on the main thread until a signal arrives. A second thread
 * does nothing but wait for that signal and call stop(). The order matters: signals are blocked
 * before the Gateway exists, and the port is written only after binding. Exceptions from reading
 * settings or running end up in one handler that prints them and exits with 1.
 */
#include "gateway.h"

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <pthread.h>
#include <sstream>
#include <string>
#include <thread>

namespace {
const char usage[] = R"(velmor-gateway: the Velmor gateway, in front of Ollama or a demo responder.

Options (each also read from the environment variable named after it):
  --listen HOST:PORT         VELMOR_GATEWAY_LISTEN    default 127.0.0.1:8787; port 0 picks a free one
  --cert FILE --key FILE     VELMOR_GATEWAY_CERT/_KEY serve https; without them plain http on loopback only
  --examples-file FILE       VELMOR_EXAMPLES_FILE     default velmor-examples.jsonl
  --examples-max-mb N        VELMOR_EXAMPLES_MAX_MB   refuse new examples (507) once the file
                                                      would grow past N MiB; default 1024
  --releases-dir DIR         VELMOR_RELEASES_DIR      folders <platform>/<build>/ (platform windows or
                                                      linux), each with release.json and the archive;
                                                      the highest build of a platform is offered
                                                      (scripts/make-release.py lays them out)
  --ollama-url URL           VELMOR_OLLAMA_URL        without it a demo responder answers
  --demo-delay-ms N          VELMOR_DEMO_DELAY_MS     pause between demo words, default 60
  --port-file FILE                                    write the bound port here once listening
Secrets come only from the environment or from files, never from the command line:
  VELMOR_API_TOKEN or --api-token-file FILE            48 lower-case hex characters
  VELMOR_TRAIN_PASSWORD or --train-password-file FILE  train password (optional)
  VELMOR_TOTP_SECRET or --totp-secret-file FILE        base32 authenticator secret (optional)
)";

// An unset variable and one set to nothing both come back as an empty text, so callers need only
// one test for "not given".
std::string env(const char *name)
{
    const char *value = std::getenv(name);
    return value ? value : "";
}

// A whole decimal number from `low` to `high`, or a failure that says which setting is wrong.
long long numberIn(const std::string &text, long long low, long long high, const std::string &what)
{
    long long value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so the end pointer must be checked
    // too: "60s" would otherwise pass as 60. A leading space or plus sign is refused as well, and
    // a number too large for long long sets the error code.
    if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size() || value < low || value > high)
        throw std::runtime_error(what + " must be a whole number from " + std::to_string(low) + " to "
                                 + std::to_string(high) + ", not \"" + text + "\"");
    return value;
}

std::string readSecretFile(const std::string &path)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::stringstream text;
    text << in.rdbuf();
    std::string value = text.str();
    // Text files usually end in a line break, which would otherwise become part of the secret and
    // make each comparison fail. Spaces are kept, since they may belong to a password.
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
        value.pop_back();
    return value;
}
} // namespace

int main(int argc, char **argv)
{
    try {
        GatewayConfig config;
        std::string listen = env("VELMOR_GATEWAY_LISTEN");
        config.certificateFile = env("VELMOR_GATEWAY_CERT");
        config.keyFile = env("VELMOR_GATEWAY_KEY");
        config.apiToken = env("VELMOR_API_TOKEN");
        config.trainPassword = env("VELMOR_TRAIN_PASSWORD");
        config.totpSecret = env("VELMOR_TOTP_SECRET");
        // Assigned only when the variable has a value, because an empty text would wipe out the
        // default that GatewayConfig brings along. The delay and size settings below are guarded
        // for the same reason, and because numberIn refuses an empty text.
        if (!env("VELMOR_EXAMPLES_FILE").empty())
            config.examplesFile = env("VELMOR_EXAMPLES_FILE");
        config.releasesDir = env("VELMOR_RELEASES_DIR");
        config.ollamaUrl = env("VELMOR_OLLAMA_URL");
        if (!env("VELMOR_DEMO_DELAY_MS").empty())
            config.demoWordDelay = std::chrono::milliseconds(numberIn(env("VELMOR_DEMO_DELAY_MS"), 0, 60000, "VELMOR_DEMO_DELAY_MS"));
        // The shift by 20 turns MiB into bytes: 1024 becomes 1073741824. The upper bound of 2^24
        // MiB gives 2^44 bytes, well within 64 bits.
        if (!env("VELMOR_EXAMPLES_MAX_MB").empty())
            config.maxExamplesBytes = std::uint64_t(numberIn(env("VELMOR_EXAMPLES_MAX_MB"), 1, 1 << 24, "VELMOR_EXAMPLES_MAX_MB")) << 20;
        std::string portFile;

        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            // Help is handled before the test for a following value, as it is the one option that
            // takes none.
            if (arg == "--help" || arg == "-h") {
                std::fputs(usage, stdout);
                return 0;
            }
            if (i + 1 >= argc) {
                std::fprintf(stderr, "velmor-gateway: %s needs a value\n%s", arg.c_str(), usage);
                return 2;
            }
            // Takes the value and steps past it, so the loop sees option names only. Since this
            // runs after the environment was read, an option replaces its variable, and the last
            // of a repeated option wins.
            const std::string value = argv[++i];
            if (arg == "--listen") listen = value;
            else if (arg == "--cert") config.certificateFile = value;
            else if (arg == "--key") config.keyFile = value;
            else if (arg == "--examples-file") config.examplesFile = value;
            else if (arg == "--releases-dir") config.releasesDir = value;
            else if (arg == "--ollama-url") config.ollamaUrl = value;
            else if (arg == "--demo-delay-ms") config.demoWordDelay = std::chrono::milliseconds(numberIn(value, 0, 60000, arg));
            else if (arg == "--examples-max-mb") config.maxExamplesBytes = std::uint64_t(numberIn(value, 1, 1 << 24, arg)) << 20;
            else if (arg == "--port-file") portFile = value;
            else if (arg == "--api-token-file") config.apiToken = readSecretFile(value);
            else if (arg == "--train-password-file") config.trainPassword = readSecretFile(value);
            else if (arg == "--totp-secret-file") config.totpSecret = readSecretFile(value);
            else {
                std::fprintf(stderr, "velmor-gateway: unknown option %s\n%s", arg.c_str(), usage);
                return 2;
            }
        }
        if (!listen.empty()) {
            // The last colon separates the port, because an IPv6 host has colons of its own:
            // "[::1]:8787" splits into "[::1]" and "8787", and the brackets are then taken off to
            // leave "::1".
            const auto colon = listen.rfind(':');
            if (colon == std::string::npos) {
                std::fprintf(stderr, "velmor-gateway: --listen takes HOST:PORT\n");
                return 2;
            }
            config.host = listen.substr(0, colon);
            if (config.host.size() > 2 && config.host.front() == '[' && config.host.back() == ']')
                config.host = config.host.substr(1, config.host.size() - 2);
            config.port = int(numberIn(listen.substr(colon + 1), 0, 65535, "The port in --listen"));
        }
        // Checked only now, when both sources are merged, so that rules spanning several settings
        // see their final values.
        if (const std::string problem = validateConfig(config); !problem.empty()) {
            std::fprintf(stderr, "velmor-gateway: %s\n", problem.c_str());
            return 2;
        }

        // Signals go to one waiting thread, which stops the server cleanly.
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGINT);
        sigaddset(&signals, SIGTERM);
        // A new thread inherits the mask of the thread that creates it, so this has to come before
        // the Gateway and the waiter. A thread with these signals unblocked could receive one, and
        // its default action would end the process without stop().
        pthread_sigmask(SIG_BLOCK, &signals, nullptr);

        Gateway gateway(config);
        if (!gateway.bind())
            return 1;
        if (!portFile.empty()) {
            // The temporary stream is closed at the end of this statement, so the number is fully
            // written before the rename. Whoever polls for the port file therefore finds either no
            // new file or a complete one.
            std::ofstream(portFile + ".tmp") << gateway.port() << "\n";
            std::rename((portFile + ".tmp").c_str(), portFile.c_str());
        }
        std::fprintf(stderr, "velmor-gateway: listening on %s:%d (%s, %s)\n", config.host.c_str(), gateway.port(),
                     config.certificateFile.empty() ? "http" : "https",
                     config.ollamaUrl.empty() ? "demo responder" : "Ollama");
        std::thread waiter([&gateway, signals] {
            int received = 0;
            sigwait(&signals, &received);
            gateway.stop();
        });
        gateway.run();
        // If run() returned without a signal, the waiter is still in sigwait and join() would
        // hang; this wakes it. The signal is blocked in that thread, so it is consumed by sigwait
        // instead of ending the process.
        pthread_kill(waiter.native_handle(), SIGTERM);
        waiter.join();
        return 0;
    } catch (const std::exception &failure) {
        std::fprintf(stderr, "velmor-gateway: %s\n", failure.what());
        return 1;
    }
}
