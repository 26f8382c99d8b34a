#include "app/cli.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QStringList>

#include "app/startup.h"
#include "common/globals.h"
#include "common/log.h"
#include "common/settingsmodel.h"
#include "delta/deltapatcher.h"
#include "model/mod.h"
#include "model/modadapter.h"
#include "model/repository.h"
#include "model/treemodel.h"

namespace {

const QStringList &deltaGenerationOptions()
{
    static const QStringList names{QStringLiteral("old-path"), QStringLiteral("new-path"),
                                   QStringLiteral("output-path")};
    return names;
}

int runMirror(QCoreApplication &app, const QString &directory, const QString &port)
{
    // The engine reads the flag during its start-up on the worker thread.
    mirrorMode = true;

    // Checked before anything starts, so an unusable folder changes nothing.
    const QString path = QFileInfo(directory).absoluteFilePath();
    const QFileInfo info(path);
    if (!info.isDir() || !info.isWritable()) {
        LOG << "Invalid path:" << path;
        return 2;
    }

    // The engine starts on the worker thread as soon as the model exists, and
    // reads three of these settings there: delta patching decides whether it
    // starts with the patches torrent, so that the mods present at start are
    // patched too; the mod download folder is where the patches torrent and
    // the stored torrents are placed; and the port is the one its first
    // announces tell the trackers (a complete mod announces only then, so a
    // later change of port would leave it unreachable). They are stored
    // first; no engine runs yet, so this only stores. A mirror that ran in
    // another folder before has its mods moved over below, once the model
    // exists.
    SettingsModel::setDeltaPatchingEnabled(true);
    SettingsModel::setPort(port);
    const bool firstFolder =
        SettingsModel::value(QStringLiteral("modDownloadPath")).toString().isEmpty();
    if (firstFolder)
        SettingsModel::setValue(QStringLiteral("modDownloadPath"), path);

    TreeModel *model = generalInit(nullptr);

    LOG << "Setting mod download path: " << path;
    if (!firstFolder)
        SettingsModel::setModDownloadPath(path);
    SettingsModel::setDeltaPatchingEnabled(true);
    LOG << "Delta updates enabled due to the mirror mode.";
    SettingsModel::setPort(port);

    for (IRepository *iRepository : model->repositories()) {
        auto *repository = dynamic_cast<Repository *>(iRepository);
        if (!repository)
            continue;
        repository->startUpdates();
        repository->setTicked(true);
        // A mirror keeps every mod, so the optional ones are ticked as well.
        for (ModAdapter *adapter : repository->modAdapters()) {
            if (adapter->optional() && !adapter->ticked())
                adapter->setTicked(true);
            // The engine may have finished its start-up before the tick was
            // stored; its mods then looked at an unticked repository and
            // would never start. Tell them, as a click on the check box does.
            QMetaObject::invokeMethod(adapter->mod(), "repositoryChanged", Qt::QueuedConnection);
        }
    }

    const int exitCode = app.exec();

    // Torn down in order, as the windowed mode does, so that the engine saves
    // its resume data and stored torrents and a restarted mirror resumes from
    // them instead of fetching and re-checking everything.
    model->stopUpdates();
    delete model;
    treeModel = nullptr;
    stopWorkerThread();
    return exitCode;
}

} // namespace

int cli(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QString::fromLatin1(Quorvel::kProgramName));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(Quorvel::kVersion));
    addConsoleLog();

    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption({QStringLiteral("mirror"),
                      QStringLiteral("Mirror all files into <directory>. Current value: ") +
                          SettingsModel::modDownloadPath(),
                      QStringLiteral("directory"), SettingsModel::modDownloadPath()});
    parser.addOption({QStringLiteral("port"),
                      QStringLiteral("External Port. Current value: ") + SettingsModel::port(),
                      QStringLiteral("port"), SettingsModel::port()});
    parser.addOption({QStringLiteral("delta-hash"),
                      QStringLiteral("Prints delta hash for the mod. Used for debugging"),
                      QStringLiteral("mod directory"), QStringLiteral(".")});
    parser.addOption({QStringLiteral("old-path"),
                      QStringLiteral("Delta patch generation:  Defines path to old version"),
                      QStringLiteral("old-path")});
    parser.addOption({QStringLiteral("new-path"),
                      QStringLiteral("Delta patch generation:  Defines path to new version"),
                      QStringLiteral("new-path")});
    parser.addOption({QStringLiteral("output-path"),
                      QStringLiteral("Delta patch generation:  Defines path to patches directory"),
                      QStringLiteral("output-path")});

    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromUtf8(argv[i]);
    parser.process(arguments);

    if (parser.isSet(QStringLiteral("delta-hash"))) {
        const QString dir = parser.value(QStringLiteral("delta-hash"));
        LOG << "Hash for " << dir << " is " << DeltaPatcher::deltaHash(dir);
        return 0;
    }

    const QStringList found = parser.optionNames();
    QStringList missing;
    for (const QString &name : deltaGenerationOptions())
        if (!found.contains(name))
            missing << name;

    if (missing.size() == deltaGenerationOptions().size()) {
        LOG << "Fail " << missing.size() << " " << missing;
        if (parser.isSet(QStringLiteral("mirror")))
            return runMirror(app, parser.value(QStringLiteral("mirror")),
                             parser.value(QStringLiteral("port")));
        parser.showHelp(3);
    }
    if (!missing.isEmpty())
        parser.showHelp(1);

    {
        DeltaPatcher patcher(parser.value(QStringLiteral("output-path")), lt::torrent_handle());
        patcher.delta(parser.value(QStringLiteral("old-path")),
                      parser.value(QStringLiteral("new-path")));
    }
    return 0;
}
