#pragma once

#include <QString>

// Removes a folder (a flow's cache) when it goes out of scope, however the
// flow ends. An empty path removes nothing.
class FolderRemover
{
public:
    explicit FolderRemover(QString path = QString());
    ~FolderRemover();
    void setPath(const QString& path) { m_path = path; }

private:
    QString m_path;
    FolderRemover(const FolderRemover&) = delete;
    FolderRemover& operator=(const FolderRemover&) = delete;
};
