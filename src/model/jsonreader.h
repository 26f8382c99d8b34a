#pragma once

#include <memory>

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>
#include <QVariantMap>

class ISync;
class Repository;
class SyncNetworkAccessManager;

// The repositories file: read at start, refreshed from its update URL, and
// turned into repositories, mods and mod adapters, reusing the ones that
// exist. Used on the GUI thread only.
class JsonReader
{
public:
    // Reads the file; a file that cannot be used ends the process (exit code 2).
    JsonReader();
    virtual ~JsonReader();
    JsonReader(const JsonReader &) = delete;
    JsonReader &operator=(const JsonReader &) = delete;

    virtual bool saveFile(const QByteArray &bytes);
    virtual QByteArray loadFile();

    // Location of the repositories file below the program folder.
    static QString filePath();
    // The document in the bytes; empty when they are not a JSON object (or an
    // empty one), which is what makes a file unusable.
    static QVariantMap parse(const QByteArray &bytes);
    // Whether name can be a folder directly below the mod download folder.
    static bool usableModName(const QString &name);

    // A mod entry of a repository: its name lower-cased, its key as the
    // file spells it, and its place among the repository's entries.
    struct ListedMod
    {
        QString name;
        QString key;
        bool optional = false;
        qint64 size = 0;
        int position = 0;
    };
    // The entries of one repository of the document that can be used, in
    // order; an unusable name is logged and left out.
    static QList<ListedMod> listedMods(const QVariantMap &repository);

    QVariantMap document() const { return document_; }
    QString updateUrl() const;
    bool updateJson();
    bool updateAvailable();
    QSet<QString> readJson(ISync *sync, QList<Repository *> &repositories);

private:
    // Whether fetched bytes may replace the file: a held file that names a
    // public key takes only bytes whose signature, fetched from the update
    // URL with ".sig" appended, verifies against that key. A refusal is
    // logged when its reason differs from the last one.
    bool signatureAccepted(const QString &url, const QByteArray &bytes);

    QVariantMap document_;
    QString lastRefusal_;
    std::unique_ptr<SyncNetworkAccessManager> fetcher_;
};
