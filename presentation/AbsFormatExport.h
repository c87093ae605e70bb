#pragma once

// An exporter: writes records to one output, driven by the export job in this
// order: construction (with its target), init() once, write() for each record,
// uninit() once when the run succeeds or the exporter's chat ends, then
// destruction. After a cancel or an error it is destroyed without uninit().
// init(), write() and uninit() throw std::runtime_error with a UTF-8 text
// worded for the user when they fail.
template<typename T>
class AbsFormatExport
{
public:
    virtual ~AbsFormatExport() = default;
    virtual void init() = 0;
    virtual void write(T& record) = 0;
    virtual void uninit() = 0;

protected:
    AbsFormatExport() = default;
    AbsFormatExport(const AbsFormatExport&) = delete;
    AbsFormatExport& operator=(const AbsFormatExport&) = delete;
};
