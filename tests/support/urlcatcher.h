#pragma once

// Stands in for the desktop's web browser or file manager: set it as the
// handler of a URL scheme (QDesktopServices::setUrlHandler(scheme, &catcher,
// "open")) and it keeps every URL the program opens.

#include <QList>
#include <QObject>
#include <QUrl>

namespace TestSupport {

class UrlCatcher : public QObject
{
    Q_OBJECT

public:
    QList<QUrl> opened;

public Q_SLOTS:
    void open(const QUrl &url) { opened.append(url); }
};

} // namespace TestSupport
