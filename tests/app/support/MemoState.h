// What the note editor shows of the note options, read back from
// QScintilla itself: the edge (mode, column, colour), the caret line
// (visible, background), the active line's text colour and the lines that
// carry the active-line marker.
#pragma once

#include <ostream>
#include <vector>

#include "app/controls/SyntaxMemo.h"

namespace tasklore::test {

struct TMemoState {
  long EdgeMode = 0;
  long EdgeColumn = 0;
  long EdgeColour = 0;
  long CaretLineVisible = 0;
  long CaretLineBack = 0;
  long TextColour = 0;
  long IndicatorStyle = 0;
  std::vector<int> MarkerLines;
  std::vector<int> IndicatedLines;

  // Two states are equal only if both line lists hold the same lines in the same order. Of fills
  // them in ascending order, so a list written by hand for a comparison has to be ascending too.
  bool operator==(const TMemoState&) const = default;

  static TMemoState Of(const TSyntaxMemo& aMemo)
  {
    TMemoState state;
    state.EdgeMode = aMemo.SendScintilla(QsciScintilla::SCI_GETEDGEMODE);
    state.EdgeColumn = aMemo.SendScintilla(QsciScintilla::SCI_GETEDGECOLUMN);
    state.EdgeColour = aMemo.SendScintilla(QsciScintilla::SCI_GETEDGECOLOUR);
    state.CaretLineVisible = aMemo.SendScintilla(QsciScintilla::SCI_GETCARETLINEVISIBLE);
    state.CaretLineBack = aMemo.SendScintilla(QsciScintilla::SCI_GETCARETLINEBACK);
    // The active line's text colour belongs to an indicator drawn over the text and not to a text
    // style, so it is asked for by indicator number.
    state.TextColour = aMemo.SendScintilla(QsciScintilla::SCI_INDICGETFORE, TSyntaxMemo::kActiveLineIndicator);
    state.IndicatorStyle = aMemo.SendScintilla(QsciScintilla::SCI_INDICGETSTYLE, TSyntaxMemo::kActiveLineIndicator);
    for (int line = 0; line < aMemo.lines(); ++line) {
      // SCI_MARKERGET returns a bit mask with one bit per marker number, so other markers on the
      // line do not count here.
      if (aMemo.SendScintilla(QsciScintilla::SCI_MARKERGET, line) & (1 << TSyntaxMemo::kLineMarker))
        state.MarkerLines.push_back(line);
      // The indicator is sampled at the first position of the line and nowhere else in it.
      long start = aMemo.SendScintilla(QsciScintilla::SCI_POSITIONFROMLINE, line);
      if (aMemo.SendScintilla(QsciScintilla::SCI_INDICATORVALUEAT, TSyntaxMemo::kActiveLineIndicator, start) != 0)
        state.IndicatedLines.push_back(line);
    }
    return state;
  }
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// TMemoState. Colours print in hex with red in the lowest byte, so pure red shows as ff. The lists
// print as counts.
inline void PrintTo(const TMemoState& aState, std::ostream* aStream)
{
  *aStream << "edge " << aState.EdgeMode << "/" << aState.EdgeColumn << "/" << std::hex << aState.EdgeColour
           << " caret line " << std::dec << aState.CaretLineVisible << "/" << std::hex << aState.CaretLineBack
           << " text " << aState.TextColour << std::dec << " markers " << aState.MarkerLines.size()
           << " indicated " << aState.IndicatedLines.size();
}

}  // namespace tasklore::test
