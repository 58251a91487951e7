/*
 * Cross-process events built on POSIX named semaphores. An event name is mapped to a semaphore
 * name and created exclusively with a count of 0. Setting it posts, and it reads as set while the
 * count is above 0. Every created name is recorded so it can be unlinked at exit or on request.
 * Live created events are also kept in a weak, name-keyed map, which lets created_event find one
 * again and tie_to_event hang other owners on it. unlink_stale_named_events removes leftover
 * semaphores whose name carries the pid of a process that no longer exists.
 */
#include "platform/named_event.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <semaphore.h>
#include <signal.h>
#include <vector>

#include "platform/linux/named_event_registry.hpp"

namespace bm::platform {

namespace {

// Names this process created, unlinked at exit so /dev/shm keeps nothing of
// ours once we are gone. Opened handles stay usable after an unlink.
struct CreatedNames {
    // Guards `names`, since events may be created from several threads.
    std::mutex mu;
    std::vector<std::string> names;
    void unlink_all() {
        std::lock_guard lock(mu);
        for (const auto& n : names)
            ::sem_unlink(n.c_str());
        names.clear();
    }
    // Runs at process exit, when the function-local instance is destroyed.
    ~CreatedNames() { unlink_all(); }
};

// glibc keeps named semaphores as "sem.NAME" files in this folder.
constexpr const char* kSemaphoreFolder = "/dev/shm";

CreatedNames& created_names() {
    static CreatedNames instance;
    return instance;
}

class PosixEvent final : public NamedEvent {
  public:
    // Takes over `sem`; the destructor closes it, but closing does not unlink the name.
    PosixEvent(std::string name, sem_t* sem) : name_(std::move(name)), sem_(sem) {}
    ~PosixEvent() override { ::sem_close(sem_); }
    // Reads the count without taking from it, so checking never clears the event; a failed read
    // counts as not set.
    bool is_set() const override {
        int v = 0;
        return ::sem_getvalue(sem_, &v) == 0 && v > 0;
    }
    // Each set adds one to the count, and nothing here lowers it again.
    bool set() override { return ::sem_post(sem_) == 0; }
    const std::string& name() const override { return name_; }
    // The owners are released only when this event object is destroyed.
    void keep(std::shared_ptr<void> owner) {
        std::lock_guard lock(owners_mu_);
        owners_.push_back(std::move(owner));
    }

  private:
    std::string name_;
    sem_t* sem_;
    std::mutex owners_mu_;
    std::vector<std::shared_ptr<void>> owners_;
};

// The live events this process created, by name.
struct CreatedEvents {
    std::mutex mu;
    // Weak pointers, so the map never keeps an event alive; std::less<> lets `find` take a
    // string_view without building a string.
    std::map<std::string, std::weak_ptr<PosixEvent>, std::less<>> by_name;
};

CreatedEvents& created_events() {
    static CreatedEvents instance;
    return instance;
}

} // namespace

// Only the first matching prefix is removed, then slashes and backslashes become underscores:
// "Local\\app\\ready" gives "/app_ready".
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

void unlink_created_named_events() { created_names().unlink_all(); }

int unlink_stale_named_events(std::string_view prefix) {
    // The prefix is mapped like an event name and its leading slash is dropped, so prefix "bm"
    // looks for files starting with "sem.bm".
    const std::string file_prefix = "sem." + named_event_os_name(prefix).substr(1);
    int removed = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(kSemaphoreFolder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string file = it->path().filename().string();
        if (!file.starts_with(file_prefix)) continue;
        const std::string_view rest = std::string_view(file).substr(file_prefix.size());
        long pid = 0;
        const auto [after, err] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
        // The rest must start with a positive decimal pid followed by '-': for "sem.bm1234-ready"
        // the pid is 1234.
        if (err != std::errc() || pid <= 0 || after == rest.data() + rest.size() || *after != '-') continue;
        // Signal 0 only probes the pid. Only ESRCH counts as gone; a process that exists but may
        // not be signalled (EPERM) keeps its semaphore.
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        // Dropping "sem." and adding "/" gives back the name that sem_unlink expects.
        if (::sem_unlink(("/" + file.substr(4)).c_str()) == 0) ++removed;
    }
    return removed;
}

std::shared_ptr<NamedEvent> create_named_event(std::string_view name) {
    const std::string os = named_event_os_name(name);
    auto& list = created_names();
    // O_EXCL makes this fail if the name already exists, so one name has only one creator; the
    // semaphore starts unset, with mode 0600.
    sem_t* sem = ::sem_open(os.c_str(), O_CREAT | O_EXCL, 0600, 0);
    if (sem == SEM_FAILED) return nullptr;
    {
        std::lock_guard lock(list.mu);
        // The name is recorded before any later step can fail, so it is unlinked even if no event
        // object comes of it.
        list.names.push_back(os);
    }
    std::shared_ptr<PosixEvent> ev;
    try {
        ev = std::make_shared<PosixEvent>(std::string(name), sem);
    } catch (...) {
        ::sem_close(sem);
        return nullptr;
    }
    try {
        auto& live = created_events();
        std::lock_guard lock(live.mu);
        // Entries whose events are gone are pruned on each create, which keeps the map from
        // growing.
        std::erase_if(live.by_name, [](const auto& entry) { return entry.second.expired(); });
        live.by_name[std::string(name)] = ev;
    } catch (...) {
        // `ev` is destroyed on return and closes the semaphore; its name stays recorded for
        // unlinking.
        return nullptr;
    }
    return ev;
}

std::shared_ptr<NamedEvent> detail::created_event(std::string_view name) {
    auto& live = created_events();
    std::lock_guard lock(live.mu);
    const auto it = live.by_name.find(name);
    // `lock` yields null once every holder has let go.
    return it == live.by_name.end() ? nullptr : it->second.lock();
}

void detail::tie_to_event(NamedEvent& event, std::shared_ptr<void> owner) {
    // Only events made here can hold owners; any other NamedEvent ignores the owner.
    if (auto* posix = dynamic_cast<PosixEvent*>(&event)) posix->keep(std::move(owner));
}

std::shared_ptr<NamedEvent> open_named_event(std::string_view name) {
    const std::string os = named_event_os_name(name);
    // Without O_CREAT this fails if no process has created the name. Opened events are not
    // recorded for unlinking nor entered in the created map.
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
