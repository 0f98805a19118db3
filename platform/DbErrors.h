// Errors of the dataset framework: the database error EDatabaseError that
// datasets, fields, definitions and links raise, EUpdateError for errors of
// applying updates, the raising helpers that put the component's name in
// front of the text, and the framework's message table.
//
// The messages are German, as the host's user sees them; the texts with
// "%s" and "%d" are Format patterns.
#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/SysUtils.h"

namespace quill::platform {

class TComponent;

QV_DECLARE_EXCEPTION(EDatabaseError, Exception)

// An error of applying one update: the database error that caused it, with
// its context text, its error code, the code of the error before it, and
// the original exception.
class EUpdateError : public EDatabaseError {
  QV_EXCEPTION_CLASSINFO(EUpdateError, EDatabaseError)
 public:
  EUpdateError() = default;
  EUpdateError(std::u16string aMessage, std::u16string aContext, int32_t aErrorCode, int32_t aPreviousError,
               std::exception_ptr aOriginalException);

  const std::u16string& Context() const { return fContext; }
  int32_t ErrorCode() const { return fErrorCode; }
  int32_t PreviousError() const { return fPreviousError; }
  const std::exception_ptr& OriginalException() const { return fOriginalException; }

 private:
  std::u16string fContext;
  int32_t fErrorCode = 0;
  int32_t fPreviousError = 0;
  std::exception_ptr fOriginalException;
};

// Raises EDatabaseError with aMessage; a component with a name puts
// "Name: " in front of it.
[[noreturn]] void DatabaseError(std::u16string_view aMessage, const TComponent* aComponent = nullptr);
[[noreturn]] void DatabaseErrorFmt(std::u16string_view aFormat, std::initializer_list<TVarRec> aArgs,
                                   const TComponent* aComponent = nullptr);

// ---------------------------------------------------------------------------
// The message table

// Datasets
inline constexpr char16_t SDataSetOpen[] = u"Operation bei ge\u00F6ffneter Datenmenge nicht m\u00F6glich";
inline constexpr char16_t SDataSetClosed[] = u"Operation bei geschlossener Datenmenge nicht m\u00F6glich";
inline constexpr char16_t SDataSetEmpty[] = u"Operation bei leerer Datenmenge nicht m\u00F6glich";
inline constexpr char16_t SDataSetReadOnly[] =
    u"Eine schreibgesch\u00FCtzte Datenmenge kann nicht ge\u00E4ndert werden";
inline constexpr char16_t SNotEditing[] = u"Datenmenge befindet sich nicht im Editier- oder Einf\u00FCgemodus";
inline constexpr char16_t SDataSetUnidirectional[] =
    u"Operation in einer unidirektionalen Datenmenge nicht zul\u00E4ssig";
inline constexpr char16_t SRecordNotFound[] = u"Datensatz nicht gefunden";
inline constexpr char16_t SBookmarkNotFound[] = u"Lesezeichen nicht gefunden";
inline constexpr char16_t SCircularDataLink[] = u"Zirkul\u00E4re Datenverkn\u00FCpfungen sind nicht erlaubt";
inline constexpr char16_t SDataSourceChange[] = u"Die Datenquelle kann nicht ge\u00E4ndert werden";
inline constexpr char16_t SNoDataSet[] = u"Keine Datenmenge zugeordnet";

// Fields and field definitions
inline constexpr char16_t SFieldNotFound[] = u"Feld '%s' nicht gefunden";
inline constexpr char16_t SFieldRequired[] = u"Feld '%s' muss einen Wert haben";
inline constexpr char16_t SFieldReadOnly[] = u"Feld '%s' kann nicht ge\u00E4ndert werden";
inline constexpr char16_t SFieldTypeMismatch[] =
    u"Unterschiedliche Typen f\u00FCr Feld '%s'; erwartet: %s, gefunden: %s";
inline constexpr char16_t SFieldSizeMismatch[] =
    u"Unterschiedliche Gr\u00F6\u00DFen f\u00FCr Feld '%s'; erwartet: %d, gefunden: %d";
inline constexpr char16_t SFieldAccessError[] = u"Zugriff auf Feld '%s' als Typ %s nicht m\u00F6glich";
inline constexpr char16_t SFieldRangeError[] =
    u"%s ist kein g\u00FCltiger Wert f\u00FCr Feld '%s'. Der erlaubte Bereich ist %s bis %s";
inline constexpr char16_t SFieldValueError[] = u"Ung\u00FCltiger Wert f\u00FCr Feld '%s'";
inline constexpr char16_t SInvalidFieldSize[] = u"Ung\u00FCltige Feldgr\u00F6\u00DFe";
inline constexpr char16_t SFieldTypeNotSupported[] = u"Feld '%s' hat einen nicht unterst\u00FCtzten Typ: %s";
inline constexpr char16_t SDuplicateFieldName[] = u"Doppelter Feldname '%s'";
inline constexpr char16_t SFieldNameMissing[] = u"Feldname fehlt";
inline constexpr char16_t SFieldIndexError[] = u"Feldindex au\u00DFerhalb des g\u00FCltigen Bereichs";
inline constexpr char16_t SLookupInfoError[] = u"Lookup-Information f\u00FCr Feld '%s' ist unvollst\u00E4ndig";
inline constexpr char16_t SNotABlobField[] = u"Feld '%s' ist kein BLOB-Feld";

// Indices
inline constexpr char16_t SIndexNotFound[] = u"Index '%s' nicht gefunden";
inline constexpr char16_t SNoIndexForFields[] = u"Kein Index f\u00FCr die Felder '%s' vorhanden";
inline constexpr char16_t SNoFieldIndexes[] = u"Es ist momentan kein Index aktiv";
inline constexpr char16_t SNotIndexField[] = u"Feld '%s' ist nicht indiziert und kann nicht ver\u00E4ndert werden";
inline constexpr char16_t SIndexFieldMissing[] = u"Zugriff auf Indexfeld '%s' nicht m\u00F6glich";
inline constexpr char16_t SDuplicateIndexName[] = u"Doppelter Indexname '%s'";

// Parameters
inline constexpr char16_t SParameterNotFound[] = u"Parameter '%s' nicht gefunden";

// Filter texts (positions count characters from 1)
inline constexpr char16_t SExprUnexpectedEnd[] = u"Unerwartetes Ende des Filterausdrucks an Position %d";
inline constexpr char16_t SExprUnexpected[] = u"Unerwartetes Symbol '%s' im Filterausdruck an Position %d";
inline constexpr char16_t SExprUnterminatedString[] =
    u"Nicht abgeschlossene Zeichenkette im Filterausdruck an Position %d";
inline constexpr char16_t SExprUnknownField[] = u"Feld '%s' im Filterausdruck an Position %d nicht gefunden";
inline constexpr char16_t SExprBadValue[] =
    u"Der Wert '%s' an Position %d passt nicht zum Typ des Feldes '%s'";
inline constexpr char16_t SExprNotComparable[] =
    u"Feld '%s' an Position %d kann im Filterausdruck nicht verglichen werden";
inline constexpr char16_t SExprNotCondition[] = u"Der Ausdruck an Position %d ist keine Bedingung";
inline constexpr char16_t SExprLikePattern[] =
    u"Das LIKE-Muster '%s' an Position %d wird nicht unterst\u00FCtzt";
inline constexpr char16_t SExprNullCompare[] =
    u"NULL an Position %d kann nur mit = oder <> verglichen werden";
inline constexpr char16_t SExprTooLarge[] = u"Der Filterausdruck ist zu gro\u00DF";

}  // namespace quill::platform
