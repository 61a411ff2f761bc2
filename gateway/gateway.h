#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// The reference gateway: the server side of the Velmor client's protocol, in front of an
// Ollama installation (or a demo responder when none is configured).
struct GatewayConfig {
    std::string host = "127.0.0.1";
    int port = 8787; // 0 picks a free port
    std::string certificateFile; // with keyFile: serve https; without: plain http on loopback only
    std::string keyFile;
    std::string apiToken;
    std::string trainPassword; // empty: password sign-in disabled
    std::string totpSecret; // base32; empty: authenticator codes disabled
    std::string examplesFile = "velmor-examples.jsonl";
    std::uint64_t maxExamplesBytes = std::uint64_t(1) << 30; // beyond it new examples are refused (507)
    std::string releasesDir; // empty: no releases
    std::string ollamaUrl; // empty: demo responder
    std::chrono::milliseconds demoWordDelay{60};
    std::chrono::hours trainSessionLifetime{8};
    std::size_t maxBodyBytes = 1 << 20; // however the body is framed (413)
    std::size_t maxHeadBytes = 32 * 1024; // request line and all headers together (431)
    std::chrono::milliseconds headTimeout{10000}; // for a whole request head, and for an idle connection
    int maxConnectionsPerAddress = 32;
    int maxConnections = 768;
    int threads = 2;
};

// What is wrong with a configuration, or an empty text. Never contains a secret.
std::string validateConfig(const GatewayConfig &config);

class Gateway {
public:
    explicit Gateway(GatewayConfig config);
    ~Gateway();
    Gateway(const Gateway &) = delete;
    Gateway &operator=(const Gateway &) = delete;

    // Binds the socket; returns false (with a reason on stderr) when that fails.
    bool bind();
    int port() const;
    // Serves until stop() is called from another thread or a signal handler's thread.
    void run();
    void stop();

    // Where request lines go; stderr by default.
    void setLogSink(std::function<void(const std::string &)> sink);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
