// Test hooks at chosen platform calls: the windows a driver opens inside a
// call (a lock dropped around it, a resource half given back) that a test
// on one thread could not otherwise reach.
#include <string_view>

#include "emu/machine.h"

namespace emu {

namespace {
thread_local bool inCallHook = false;
}

void Machine::setCallHook(std::string name, std::function<void()> hook) {
    std::lock_guard lk(mutex_);
    if (hook)
        callHooks_[std::move(name)] = std::make_shared<const std::function<void()>>(std::move(hook));
    else
        callHooks_.erase(name);
    anyCallHook_.store(!callHooks_.empty());
}

// Only once some hook is set: every platform call asks, and almost always
// there is none.
void Machine::runSetCallHook(const char* name) {
    if (inCallHook)
        return;
    std::shared_ptr<const std::function<void()>> hook;
    {
        std::lock_guard lk(mutex_);
        auto it = callHooks_.find(std::string_view(name));
        if (it == callHooks_.end())
            return;
        hook = it->second;
    }
    inCallHook = true;
    struct Leave {
        ~Leave() { inCallHook = false; }
    } leave;
    (*hook)();
}

}  // namespace emu
