/*
 * Paints messages onto the pages of a PDF file. The constructor opens the file and begins painting
 * but reports no failure itself; init() has to be called next to turn one into an exception.
 * write() then prints message by message, and uninit() closes the document.
 */
#include "presentation/ExportMessagesPdf.h"

#include "foundation/UserError.h"

#include <QDir>
#include <QMarginsF>
#include <QPageLayout>
#include <QPageSize>

namespace {

// The preview's printer, but always PDF: A4, 20-point margins, portrait by
// default.
const QPrinter& pdfSetUp(QPrinter& printer)
{
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setPageSize(QPageSize(QPageSize::A4));
    printer.setPageMargins(QMarginsF(20, 20, 20, 20), QPageLayout::Point);
    return printer;
}

} // namespace

ExportMessagesPdf::ExportMessagesPdf(const QString& path, const QString& finalPath)
    : m_printer(QPrinter::ScreenResolution)
    , m_pdf(path, pdfSetUp(m_printer))
    , m_finalPath(finalPath.isEmpty() ? path : finalPath)
{
    // Begins painting, which paints page 1, once the file (created or
    // replaced) is open.
    if (m_pdf.file.open(QIODevice::WriteOnly))
        m_pages.reset(&m_pdf.writer);
}

ExportMessagesPdf::~ExportMessagesPdf() = default;

void ExportMessagesPdf::checkThrow() const
{
    if (m_pdf.file.error() != 0)
        failWrite(m_finalPath, m_pdf.file.error());
}

void ExportMessagesPdf::init()
{
    // The file's error goes first because it carries a reason; the painter check catches a start
    // that failed without one.
    checkThrow();
    if (!m_pages.painter.isActive())
        vm::fail(tr("Failed to create the PDF file %1.").arg(QDir::toNativeSeparators(m_finalPath)));
}

void ExportMessagesPdf::write(_KikMessage& message)
{
    m_pages.print(&message);
    checkThrow();
}

void ExportMessagesPdf::uninit()
{
    // Painting ends before the file is finished, because ending a PDF document still writes to it.
    m_pages.end();
    if (!m_pdf.file.finish())
        failWrite(m_finalPath, m_pdf.file.error());
}
