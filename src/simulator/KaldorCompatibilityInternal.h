#pragma once
// What the files of KaldorCompatibility share (KaldorCompatibility.cpp: the device, address, settings,
// identify and DMX pages and forms, the model's outputs, remote inputs and switch;
// KaldorCompatibilityCues.cpp: the cues, presets and emergency cue): the text replies and the readers
// that lay a posted form over a record. Not for other files.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>
#include <utf8.h>

#include "simulator/KaldorCompatibility.h"

namespace responder::kaldor_detail {

inline constexpr const char* kTextType = "text/plain; charset=utf-8";

inline KaldorCompatibility::Response ok() { return KaldorCompatibility::makeTextResponse(200, "OK\n", kTextType); }

inline KaldorCompatibility::Response text(uint16_t status, const char* body) {
    return KaldorCompatibility::makeTextResponse(status, body, kTextType);
}

using FormFields = std::unordered_map<std::string, std::string>;

// A form number: leading blanks, an optional sign and decimal digits, nothing after them, within 64 bits.
inline std::optional<int64_t> formInteger(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(begin, &end, 10);
    if (end == begin || *end != '\0' || errno == ERANGE) return std::nullopt;
    return int64_t(value);
}

// A posted number into a field of its own width and sign: absent leaves the field; true unless the
// value is posted but is no number or does not fit.
template <class T>
bool updateNumber(const FormFields& form, const char* key, T& field) {
    const auto it = form.find(key);
    if (it == form.end()) return true;
    const auto value = formInteger(it->second);
    if (!value || *value < int64_t(std::numeric_limits<T>::min()) || *value > int64_t(std::numeric_limits<T>::max()))
        return false;
    field = T(*value);
    return true;
}

// A form number that names an entry: decimal digits only, at most 65535; nothing otherwise (never the
// low bits of a larger number, which would name another entry).
inline std::optional<uint32_t> entryNumber(const FormFields& form, const char* key) {
    const auto it = form.find(key);
    if (it == form.end() || it->second.empty() || it->second.size() > 5) return std::nullopt;
    uint32_t value = 0;
    for (const char c : it->second) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + uint32_t(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return value;
}

// Why a form could not be laid over its record (nothing: it was).
inline constexpr const char* kInvalidText = "Invalid text value\n";
inline constexpr const char* kInvalidNumber = "Invalid number value\n";

// Lays the posted fields over a record: each key of the record's page (`pageOf`) that the form carries,
// texts as posted, numbers as posted when the record's field holds them in its width and sign. The
// record is changed only when every posted field is taken; otherwise the refusal's text: a text that is
// not UTF-8 (the page could not be written again), or a number that is none or does not fit. Fields not
// on the page are the caller's to keep.
template <class Record, class PageOf>
const char* layForm(const FormFields& form, Record& record, PageOf pageOf) {
    nlohmann::json page = pageOf(record);
    std::vector<std::string> postedNumbers;
    for (auto field : page.items()) {
        const auto it = form.find(field.key());
        if (it == form.end()) continue;
        if (field.value().is_string()) {
            if (!utf8::is_valid(it->second.begin(), it->second.end())) return kInvalidText;
            field.value() = it->second;
        } else if (field.value().is_number()) {
            const auto value = formInteger(it->second);
            if (!value) return kInvalidNumber;
            field.value() = *value;
            postedNumbers.push_back(field.key());
        }
    }
    Record updated = page.template get<Record>();
    // A value the field cannot hold reads back as something else (its fallback).
    const nlohmann::json stored = pageOf(updated);
    for (const std::string& key : postedNumbers)
        if (!stored.contains(key) || stored.at(key) != page.at(key)) return kInvalidNumber;
    record = std::move(updated);
    return nullptr;
}

template <class Record>
const char* layForm(const FormFields& form, Record& record) {
    return layForm(form, record, [](const Record& value) { return nlohmann::json(value); });
}

}  // namespace responder::kaldor_detail
