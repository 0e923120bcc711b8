#include "lumi/cloud/testing/in_memory_worker.hpp"

#include "lumi/cloud/api_client.hpp"

#include <set>

namespace lumi::cloud::testing {

namespace {

using json::Json;
using Clock = std::chrono::steady_clock;

struct LinkState {
    std::string orgId;
    std::deque<std::string> inbox;
    bool open = true;
};

}  // namespace

struct InMemoryWorker::Shared {
    mutable std::mutex lock;
    mutable std::condition_variable_any changed;
    std::optional<std::string> selectedOrg;
    std::vector<WorkspaceInfo> workspaces;
    std::set<std::string> refused;
    bool stuck = false;
    bool answersRegistration = true;
    bool reachable = true;
    std::map<std::string, std::optional<Json>> restAnswers;
    std::map<std::string, std::vector<Json>> posted;
    std::map<std::string, std::vector<Json>> sent;
    std::shared_ptr<LinkState> link;
    int connects = 0;
};

namespace {

class InMemoryLink final : public WorkerLink {
  public:
    InMemoryLink(std::shared_ptr<InMemoryWorker::Shared> shared, std::shared_ptr<LinkState> state)
        : _shared(std::move(shared)), _state(std::move(state)) {}
    ~InMemoryLink() override { Abort(); }

    ws::ReceiveStatus Receive(std::string& message, std::chrono::milliseconds limit,
                              std::stop_token stop) override {
        std::unique_lock guard(_shared->lock);
        _shared->changed.wait_for(guard, stop, limit,
                                  [&] { return !_state->inbox.empty() || !_state->open; });
        if (stop.stop_requested()) return ws::ReceiveStatus::Cancelled;
        if (!_state->inbox.empty()) {
            message = std::move(_state->inbox.front());
            _state->inbox.pop_front();
            return ws::ReceiveStatus::Message;
        }
        return _state->open ? ws::ReceiveStatus::TimedOut : ws::ReceiveStatus::Closed;
    }

    bool SendText(std::string_view text, std::chrono::milliseconds limit, std::stop_token stop) override {
        std::unique_lock guard(_shared->lock);
        if (!_state->open) return false;
        if (_shared->stuck) {
            // Nothing moves until the sender gives up; then, as with a half-written message, the link goes.
            _shared->changed.wait_for(guard, stop, limit, [&] { return !_state->open; });
            _state->open = false;
            _shared->changed.notify_all();
            return false;
        }
        auto parsed = json::TryParse(text);
        if (parsed && _shared->answersRegistration && parsed->is_object() &&
            parsed->value("type", "") == "register")
            _state->inbox.push_back(R"({"type":"registered"})");
        _shared->sent[_state->orgId].push_back(parsed ? std::move(*parsed) : Json(std::string(text)));
        _shared->changed.notify_all();
        return true;
    }

    void Close() override { Abort(); }

    void Abort() override {
        std::lock_guard guard(_shared->lock);
        _state->open = false;
        _shared->changed.notify_all();
    }

    bool IsOpen() const override {
        std::lock_guard guard(_shared->lock);
        return _state->open;
    }

  private:
    std::shared_ptr<InMemoryWorker::Shared> _shared;
    std::shared_ptr<LinkState> _state;
};

}  // namespace

InMemoryWorker::InMemoryWorker() : _shared(std::make_shared<Shared>()) {}

InMemoryWorker::~InMemoryWorker() = default;

void InMemoryWorker::SetSelectedOrg(std::optional<std::string> orgId) {
    std::lock_guard guard(_shared->lock);
    _shared->selectedOrg = std::move(orgId);
}

void InMemoryWorker::SetWorkspaces(std::vector<WorkspaceInfo> orgs) {
    std::lock_guard guard(_shared->lock);
    _shared->workspaces = std::move(orgs);
}

void InMemoryWorker::RefuseToken(const std::string& orgId) {
    std::lock_guard guard(_shared->lock);
    _shared->refused.insert(orgId);
}

void InMemoryWorker::AcceptToken(const std::string& orgId) {
    std::lock_guard guard(_shared->lock);
    _shared->refused.erase(orgId);
}

void InMemoryWorker::SetReachable(bool reachable) {
    std::lock_guard guard(_shared->lock);
    _shared->reachable = reachable;
}

void InMemoryWorker::SetAnswersRegistration(bool answers) {
    std::lock_guard guard(_shared->lock);
    _shared->answersRegistration = answers;
}

void InMemoryWorker::SetStuck(bool stuck) {
    std::lock_guard guard(_shared->lock);
    _shared->stuck = stuck;
    _shared->changed.notify_all();
}

void InMemoryWorker::SetRestAnswer(const std::string& path, std::optional<Json> answer) {
    std::lock_guard guard(_shared->lock);
    _shared->restAnswers[path] = std::move(answer);
}

bool InMemoryWorker::Push(const std::string& text) {
    std::lock_guard guard(_shared->lock);
    if (!_shared->link || !_shared->link->open) return false;
    _shared->link->inbox.push_back(text);
    _shared->changed.notify_all();
    return true;
}

void InMemoryWorker::DropLink() {
    std::lock_guard guard(_shared->lock);
    if (_shared->link) _shared->link->open = false;
    _shared->changed.notify_all();
}

std::vector<Json> InMemoryWorker::SentTo(const std::string& orgId) const {
    std::lock_guard guard(_shared->lock);
    auto it = _shared->sent.find(orgId);
    return it == _shared->sent.end() ? std::vector<Json>{} : it->second;
}

std::optional<Json> InMemoryWorker::WaitForFrame(const std::string& orgId,
                                                 const std::function<bool(const Json&)>& match,
                                                 std::chrono::milliseconds limit) const {
    std::unique_lock guard(_shared->lock);
    std::optional<Json> found;
    _shared->changed.wait_for(guard, limit, [&] {
        for (const auto& frame : _shared->sent[orgId])
            if (match(frame)) {
                found = frame;
                return true;
            }
        return false;
    });
    return found;
}

bool InMemoryWorker::WaitForLink(const std::string& orgId, std::chrono::milliseconds limit) const {
    std::unique_lock guard(_shared->lock);
    return _shared->changed.wait_for(
        guard, limit, [&] { return _shared->link && _shared->link->open && _shared->link->orgId == orgId; });
}

int InMemoryWorker::Connects() const {
    std::lock_guard guard(_shared->lock);
    return _shared->connects;
}

std::vector<Json> InMemoryWorker::Posted(const std::string& path) const {
    std::lock_guard guard(_shared->lock);
    auto it = _shared->posted.find(path);
    return it == _shared->posted.end() ? std::vector<Json>{} : it->second;
}

std::optional<std::string> InMemoryWorker::SelectedOrg() const {
    std::lock_guard guard(_shared->lock);
    return _shared->selectedOrg;
}

std::optional<std::string> InMemoryWorker::SelectedOrgId() {
    return SelectedOrg();
}

void InMemoryWorker::SaveSelectedOrg(const std::optional<std::string>& orgId,
                                     const std::optional<std::string>&, const std::optional<std::string>&) {
    SetSelectedOrg(orgId);
}

std::vector<WorkspaceInfo> InMemoryWorker::ListWorkspaces(std::stop_token stop) {
    if (stop.stop_requested()) throw ApiCancelled();
    std::lock_guard guard(_shared->lock);
    return _shared->workspaces;
}

std::optional<WorkerToken> InMemoryWorker::FetchWorkerToken(const std::string& orgId, std::stop_token stop) {
    if (stop.stop_requested()) throw ApiCancelled();
    std::lock_guard guard(_shared->lock);
    if (!_shared->reachable) throw ApiError("the web service is unreachable");
    if (_shared->refused.count(orgId) > 0) return std::nullopt;
    return WorkerToken{"tok-" + orgId, 900};
}

std::string InMemoryWorker::WorkerWsUrl() {
    return "wss://worker.invalid/ws";
}

std::unique_ptr<WorkerLink> InMemoryWorker::Connect(const std::string& url, std::chrono::milliseconds,
                                                    std::stop_token stop, std::string* error) {
    const auto at = url.find("?token=tok-");
    if (stop.stop_requested() || at == std::string::npos) {
        if (error != nullptr) *error = "refused";
        return nullptr;
    }
    auto state = std::make_shared<LinkState>();
    state->orgId = url.substr(at + 11);
    std::lock_guard guard(_shared->lock);
    if (!_shared->reachable) {
        if (error != nullptr) *error = "unreachable";
        return nullptr;
    }
    if (_shared->refused.count(state->orgId) > 0) {
        if (error != nullptr) *error = "HTTP 401";
        return nullptr;
    }
    if (_shared->link) _shared->link->open = false;
    _shared->link = state;
    ++_shared->connects;
    _shared->changed.notify_all();
    return std::make_unique<InMemoryLink>(_shared, state);
}

std::optional<Json> InMemoryWorker::Get(const std::string& path, std::stop_token stop) {
    if (stop.stop_requested()) throw ApiCancelled();
    std::lock_guard guard(_shared->lock);
    if (!_shared->reachable) throw ApiError("the web service is unreachable");
    auto it = _shared->restAnswers.find(path);
    if (it == _shared->restAnswers.end()) return std::nullopt;
    auto answer = it->second;
    if (path == "/api/desktop/poll") _shared->restAnswers.erase(it);  // each command is polled once
    return answer;
}

std::optional<Json> InMemoryWorker::Post(const std::string& path, const Json& body, std::stop_token) {
    std::lock_guard guard(_shared->lock);
    if (!_shared->reachable) throw ApiError("the web service is unreachable");
    _shared->posted[path].push_back(body);
    _shared->changed.notify_all();
    return std::nullopt;
}

}  // namespace lumi::cloud::testing
