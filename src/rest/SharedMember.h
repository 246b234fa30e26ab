#pragma once

// The holder of a list, map or record member of a generated record whose schema asks for shared
// members (x-shared-members): a copy of the record shares the value with the record it was copied
// from until either of them changes it, so that copying such a record costs a reference count per
// member, destroying a copy frees only what it changed, and a member never given a value holds
// nothing at all. Reads see the value, or a default-constructed one when none is held. Included by
// the generated headers that use it.
//
// A held value is never changed once the record can have been copied: a change makes a new value
// (a setter from the value given, edit() from the current one), and the values other copies hold stay
// as they were. So copies made on other threads only ever read what they share, and nothing depends
// on counting the holders.

#include <memory>
#include <utility>

namespace org::openapitools::server::helpers {

template <class T>
class SharedMember {
public:
    SharedMember() = default;

    const T& get() const noexcept { return value_ ? *value_ : none(); }

    // A value of this record's own, a copy of the current one, to change in place before the record is
    // next copied.
    T& edit() {
        auto own = value_ ? std::make_shared<T>(*value_) : std::make_shared<T>();
        T& value = *own;
        value_ = std::move(own);
        return value;
    }

    SharedMember& operator=(const T& value) {
        value_ = std::make_shared<const T>(value);
        return *this;
    }

    friend bool operator==(const SharedMember& a, const SharedMember& b) { return a.get() == b.get(); }

private:
    static const T& none() {
        static const T* const empty = new T();  // never destroyed: read by records destroyed late
        return *empty;
    }

    std::shared_ptr<const T> value_;
};

}  // namespace org::openapitools::server::helpers
