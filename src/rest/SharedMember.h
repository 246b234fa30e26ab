#pragma once

// The holder of a list, map or record member of a generated record whose schema asks for shared
// members (x-shared-members): a copy of the record shares the value with the record it was copied
// from until either of them changes it, so that copying such a record costs a reference count per
// member, destroying a copy frees only what it changed, and a member never given a value holds
// nothing at all. Reads see the value, or a default-constructed one when none is held; a change of a
// shared value first gives this record a copy of its own (copy on write). Included by the generated
// headers that use it.
//
// Threads: as with any record, one thread changes a record at a time. A value is changed in place
// only while this record is its only holder; other records holding it (other threads' copies among
// them) only read it, and the last of them to let go has finished reading before it is changed.

#include <atomic>
#include <memory>

namespace org::openapitools::server::helpers {

template <class T>
class SharedMember {
public:
    SharedMember() = default;

    const T& get() const noexcept { return value_ ? *value_ : none(); }

    // The value, this record's own, to change in place.
    T& edit() {
        if (!owned()) value_ = value_ ? std::make_shared<T>(*value_) : std::make_shared<T>();
        return *value_;
    }

    SharedMember& operator=(const T& value) {
        if (owned())
            *value_ = value;
        else
            value_ = std::make_shared<T>(value);
        return *this;
    }

    friend bool operator==(const SharedMember& a, const SharedMember& b) { return a.get() == b.get(); }

private:
    bool owned() const noexcept {
        if (!value_ || value_.use_count() != 1) return false;
        // The holders that let go of the value before (their release of the count) are done with it.
        std::atomic_thread_fence(std::memory_order_acquire);
        return true;
    }

    static const T& none() {
        static const T* const empty = new T();  // never destroyed: read by records destroyed late
        return *empty;
    }

    std::shared_ptr<T> value_;
};

}  // namespace org::openapitools::server::helpers
