#pragma once

#include <QString>

#include <utility>

// The load state of the local language model: the engine publishes it, and
// the rewrite picker, the profile pages and the tone editor follow it.
struct LocalModelLoadState {
    enum class Kind { idle, loading, loaded, failed };
    Kind kind = Kind::idle;
    double progress = 0.0;  // loading: the download's fraction done, 0 until it reports
    QString message;        // failed: the error's description for the user

    static LocalModelLoadState idle() { return {}; }
    static LocalModelLoadState loading(double progress) { return {Kind::loading, progress, QString()}; }
    static LocalModelLoadState loaded() { return {Kind::loaded, 0.0, QString()}; }
    static LocalModelLoadState failed(QString message) { return {Kind::failed, 0.0, std::move(message)}; }
    bool operator==(const LocalModelLoadState& other) const = default;
};
