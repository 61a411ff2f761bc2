/*
 * Runs a Gateway on a background thread, from a constructor that returns once the port is bound to
 * a destructor that stops and joins.
 */
#pragma once

#include "gateway.h"

#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// A real gateway on a free loopback port, serving on its own thread for the object's lifetime.
class RunningGateway {
public:
    explicit RunningGateway(GatewayConfig config)
        : gateway(std::move(config))
    {
        // Lines may arrive from the serving thread, hence the lock. The captured pointer is why
        // the object cannot be copied.
        gateway.setLogSink([this](const std::string &line) {
            std::lock_guard lock(m_logMutex);
            m_log.push_back(line);
        });
        // Binding before the thread starts lets a failure throw with no thread left to join.
        if (!gateway.bind())
            throw std::runtime_error("gateway did not bind");
        m_thread = std::thread([this] { gateway.run(); });
    }
    ~RunningGateway()
    {
        // run() has to be told to end first, or join would wait forever.
        gateway.stop();
        m_thread.join();
    }
    RunningGateway(const RunningGateway &) = delete;
    RunningGateway &operator=(const RunningGateway &) = delete;

    int port() const { return gateway.port(); }
    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port()) + "/"; }
    std::vector<std::string> logLines()
    {
        std::lock_guard lock(m_logMutex);
        return m_log;
    }

    Gateway gateway;

private:
    std::thread m_thread;
    std::mutex m_logMutex;
    std::vector<std::string> m_log;
};
