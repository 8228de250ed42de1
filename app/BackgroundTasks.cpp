/*
 * Bridges threads: work goes to Qt's global thread pool, and main-thread steps are queued on the
 * application object's event loop.
 */
#include "BackgroundTasks.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThreadPool>

void runInBackground(std::function<void()> work) {
    QThreadPool::globalInstance()->start(std::move(work));
}

void postToMain(std::function<void()> step) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(step), Qt::QueuedConnection);
}
