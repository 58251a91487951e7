#include "platform/named_event.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <semaphore.h>
#include <vector>

namespace bm::platform {

namespace {

// Names this process created, unlinked at exit so /dev/shm keeps nothing of
// ours once we are gone. Opened handles stay usable after an unlink.
struct CreatedNames {
    std::mutex mu;
    std::vector<std::string> names;
    ~CreatedNames() {
        std::lock_guard lock(mu);
        for (const auto& n : names)
            ::sem_unlink(n.c_str());
    }
};

CreatedNames& created_names() {
    static CreatedNames instance;
    return instance;
}

class PosixEvent final : public NamedEvent {
  public:
    PosixEvent(std::string name, sem_t* sem) : name_(std::move(name)), sem_(sem) {}
    ~PosixEvent() override { ::sem_close(sem_); }
    bool is_set() const override {
        int v = 0;
        return ::sem_getvalue(sem_, &v) == 0 && v > 0;
    }
    bool set() override { return ::sem_post(sem_) == 0; }
    const std::string& name() const override { return name_; }

  private:
    std::string name_;
    sem_t* sem_;
};

} // namespace

std::string named_event_os_name(std::string_view name) {
    for (std::string_view prefix : {"Local\\", "Global\\"}) {
        if (name.starts_with(prefix)) {
            name.remove_prefix(prefix.size());
            break;
        }
    }
    std::string out = "/";
    for (char c : name)
        out.push_back(c == '\\' || c == '/' ? '_' : c);
    return out;
}

std::shared_ptr<NamedEvent> create_named_event(std::string_view name) {
    const std::string os = named_event_os_name(name);
    auto& list = created_names();
    sem_t* sem = ::sem_open(os.c_str(), O_CREAT | O_EXCL, 0600, 0);
    if (sem == SEM_FAILED) return nullptr;
    {
        std::lock_guard lock(list.mu);
        list.names.push_back(os);
    }
    try {
        return std::make_shared<PosixEvent>(std::string(name), sem);
    } catch (...) {
        ::sem_close(sem);
        return nullptr;
    }
}

std::shared_ptr<NamedEvent> open_named_event(std::string_view name) {
    const std::string os = named_event_os_name(name);
    sem_t* sem = ::sem_open(os.c_str(), 0);
    if (sem == SEM_FAILED) return nullptr;
    try {
        return std::make_shared<PosixEvent>(std::string(name), sem);
    } catch (...) {
        ::sem_close(sem);
        return nullptr;
    }
}

} // namespace bm::platform
