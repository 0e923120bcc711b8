#include "lumi/commands/host_events.hpp"

#include <mutex>

namespace lumi::commands {

namespace {

std::mutex _lock;
HostEvents::Event _selfUpdate;
HostEvents::Event _kill;

void Raise(const HostEvents::Event& which) {
    HostEvents::Event event;
    {
        std::lock_guard guard(_lock);
        event = which;
    }
    if (!event) return;
    try {
        event();
    } catch (...) {
    }
}

}  // namespace

void HostEvents::Install(Event selfUpdate, Event kill) {
    std::lock_guard guard(_lock);
    _selfUpdate = std::move(selfUpdate);
    _kill = std::move(kill);
}

void HostEvents::SelfUpdate() {
    Raise(_selfUpdate);
}

void HostEvents::Kill() {
    Raise(_kill);
}

}  // namespace lumi::commands
