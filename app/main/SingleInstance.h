// One Lumvo per session: the first start owns the name org.lumvo.Lumvo on the session bus
// and serves /org/lumvo/Lumvo; a later start asks that one to show its status and leaves.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <functional>
#include <string>

class SingleInstance : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.lumvo.Lumvo")

public:
    static constexpr const char* kService = "org.lumvo.Lumvo";
    static constexpr const char* kPath = "/org/lumvo/Lumvo";
    static constexpr const char* kInterface = "org.lumvo.Lumvo";

    enum class Claim {
        first,           // this process owns the name and serves requests
        alreadyRunning,  // another process owns it and was asked to show its status
        noBus,           // no session bus: nothing tells whether another one runs
    };

    explicit SingleInstance(QDBusConnection bus = QDBusConnection::sessionBus());

    // Main thread, once, before the components exist. Waits at most a few seconds for a
    // running instance's answer.
    Claim claim();
    // Why the running instance did not answer, or why the bus could not be used; else empty.
    const std::string& problem() const { return why; }

    // Called on the main thread when a later start asks for the status.
    std::function<void()> onShowStatus;

public slots:
    Q_SCRIPTABLE void ShowStatus();

private:
    QDBusConnection bus;
    std::string why;
};
