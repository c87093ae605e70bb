/*
 * Ties a folder's removal to the end of an object's life.
 */
#include "app/FolderRemover.h"

#include "foundation/FileUtils.h"

FolderRemover::FolderRemover(QString path)
    : m_path(std::move(path))
{
}

FolderRemover::~FolderRemover()
{
    if (!m_path.isEmpty())
        g_delDirCascade(m_path);
}
