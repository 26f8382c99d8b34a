#pragma once

// Shared set-up of the engine tests: an engine on its own worker thread, in a
// sandbox, with its mod download folder and a free port.

#include <atomic>

#include <QDir>
#include <QFile>
#include <QThread>
#include <QtTest>

#include "common/globals.h"
#include "common/settingsmodel.h"
#include "engine/libtorrentapi.h"
#include "logcapture.h"
#include "sandbox.h"

class EngineRun
{
public:
    EngineRun()
    {
        thread_.setObjectName(QStringLiteral("Quorvel worker thread"));
        thread_.start();
        workerThread = &thread_;
    }
    ~EngineRun()
    {
        stop();
        thread_.quit();
        thread_.wait();
        workerThread = nullptr;
    }

    // Creates the engine and runs its start-up step on the worker thread.
    bool start()
    {
        api = new LibTorrentApi();
        QMetaObject::invokeMethod(api, "init", Qt::QueuedConnection);
        return QTest::qWaitFor([this] { return api->ready(); }, 30000);
    }

    // Disposes of the engine as the model does (deleteLater) and waits.
    bool stop()
    {
        if (!api)
            return true;
        auto gone = std::make_shared<std::atomic<bool>>(false);
        // Without a context object the lambda runs on the thread that emits.
        QObject::connect(api, &QObject::destroyed, [gone] { gone->store(true); });
        api->deleteLater();
        api = nullptr;
        return QTest::qWaitFor([gone] { return gone->load(); }, 120000);
    }

    LibTorrentApi *api = nullptr;

private:
    QThread thread_;
};

// Settings every engine test starts from.
inline QString prepareEngineSettings(const TestSupport::Sandbox &sandbox)
{
    const QString mods = sandbox.makeDir(QStringLiteral("mods"));
    SettingsModel::setValue(QStringLiteral("modDownloadPath"), mods);
    SettingsModel::setValue(QStringLiteral("port"), QString::number(TestSupport::freePort()));
    SettingsModel::setValue(QStringLiteral("portEnabled"), true);
    return mods;
}

inline QStringList syncFiles()
{
    return QDir(SettingsModel::syncDir()).entryList(QDir::Files, QDir::Name);
}
