// The platform's byte streams: the abstract TStream with positioned reads and
// writes, a growable memory stream over a std::vector, and a file stream over
// a POSIX file descriptor, together with the stream exception classes.
//
// Counts of one transfer are signed 32-bit; positions and sizes are signed
// 64-bit. Read and Write answer the number of bytes moved (short counts are
// not errors); ReadBuffer and WriteBuffer insist on the whole count.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/SysUtils.h"

namespace quill::platform {

QV_DECLARE_EXCEPTION(EStreamError, Exception)
QV_DECLARE_EXCEPTION(EFilerError, EStreamError)
QV_DECLARE_EXCEPTION(EReadError, EFilerError)
QV_DECLARE_EXCEPTION(EWriteError, EFilerError)
QV_DECLARE_EXCEPTION(EFileStreamError, EStreamError)
QV_DECLARE_EXCEPTION(EFCreateError, EFileStreamError)
QV_DECLARE_EXCEPTION(EFOpenError, EFileStreamError)

// Texts of the stream errors.
inline constexpr char16_t SReadError[] = u"Fehler beim Lesen des Streams";
inline constexpr char16_t SWriteError[] = u"Fehler beim Schreiben des Streams";

enum class TSeekOrigin : uint8_t { soBeginning, soCurrent, soEnd };

class TStream : public TObject {
  QV_CLASS(TStream)
 public:
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;

  // Moves up to aCount bytes; answers the number moved (0 at the end).
  virtual int32_t Read(void* aBuffer, int32_t aCount) = 0;
  virtual int32_t Write(const void* aBuffer, int32_t aCount) = 0;
  // Answers the new position.
  virtual int64_t Seek(int64_t aOffset, TSeekOrigin aOrigin) = 0;

  int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(int64_t aPosition) { Seek(aPosition, TSeekOrigin::soBeginning); }
  // The base finds the size by seeking to the end and back.
  virtual int64_t Size();
  // The base does nothing: streams of fixed size ignore it.
  virtual void SetSize(int64_t aSize);

  // Raise EReadError / EWriteError unless exactly aCount bytes move.
  void ReadBuffer(void* aBuffer, int32_t aCount);
  void WriteBuffer(const void* aBuffer, int32_t aCount);

  // Copies aCount bytes from aSource's position into this stream; aCount 0
  // copies the whole of aSource from its beginning. Answers the count.
  int64_t CopyFrom(TStream* aSource, int64_t aCount);
};

// A stream over growable memory that the stream owns.
class TMemoryStream : public TStream {
  QV_CLASS(TMemoryStream)
 public:
  TMemoryStream() = default;

  int32_t Read(void* aBuffer, int32_t aCount) override;
  int32_t Write(const void* aBuffer, int32_t aCount) override;
  int64_t Seek(int64_t aOffset, TSeekOrigin aOrigin) override;
  int64_t Size() override { return static_cast<int64_t>(fData.size()); }
  // New bytes are zero; a position behind the new end moves to it.
  void SetSize(int64_t aSize) override;

  void Clear();
  // Room for aCapacity bytes in all, so that writes up to that size move
  // and zero no bytes again; size, position and contents stay as they are.
  void Reserve(int64_t aCapacity);
  uint8_t* Memory() { return fData.data(); }
  const uint8_t* Memory() const { return fData.data(); }

 private:
  std::vector<uint8_t> fData;
  int64_t fPosition = 0;
};

// Open modes of TFileStream. fmCreate creates or truncates the file for
// reading and writing; the others open an existing file. Share modes are
// accepted and ignored here.
inline constexpr uint16_t fmCreate = 0xFF00;
inline constexpr uint16_t fmOpenRead = 0x0000;
inline constexpr uint16_t fmOpenWrite = 0x0001;
inline constexpr uint16_t fmOpenReadWrite = 0x0002;
inline constexpr uint16_t fmShareExclusive = 0x0010;
inline constexpr uint16_t fmShareDenyWrite = 0x0020;
inline constexpr uint16_t fmShareDenyNone = 0x0040;

// A stream over a file. Opening failures raise EFCreateError / EFOpenError
// naming the path; failed reads and writes answer -1 (so ReadBuffer and
// WriteBuffer raise).
class TFileStream : public TStream {
  QV_CLASS(TFileStream)
 public:
  TFileStream(std::u16string_view aFileName, uint16_t aMode);
  ~TFileStream() override;

  int32_t Read(void* aBuffer, int32_t aCount) override;
  int32_t Write(const void* aBuffer, int32_t aCount) override;
  int64_t Seek(int64_t aOffset, TSeekOrigin aOrigin) override;
  int64_t Size() override;
  // Truncates or extends the file; raises EOSError when the system refuses.
  void SetSize(int64_t aSize) override;

  const std::u16string& FileName() const { return fFileName; }
  int Handle() const { return fHandle; }

 private:
  std::u16string fFileName;
  int fHandle = -1;
};

}  // namespace quill::platform
