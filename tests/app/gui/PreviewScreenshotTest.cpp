// The print preview on screen: the second of two pages of a task list at
// 100 % and fitted. The screenshots are kept for review; the pixels show
// white paper with ink on it inside the scroll box.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QScrollArea>

#include "app/report/Preview.h"
#include "tests/app/gui/GuiTest.h"
#include "tests/app/report/ReportTestSupport.h"

namespace tasklore::test {
namespace PreviewScreenshot_test {
namespace {

TEST(PreviewScreenshot, PagesOnScreen)
{
  TReportFixture data;
  data.AddTasks(60);
  TfrmPreview preview(data.Project());
  preview.SetReportName(u"Aufgabenliste");
  preview.SetTitle(u"Aufgaben");
  preview.resize(1000, 800);
  ShowAndWait(preview);
  ASSERT_EQ(preview.Pages().PageCount(), 2);
  EXPECT_EQ(preview.windowTitle(), QStringLiteral("Druckvorschau [Aufgaben]"));

  QWidget* page = preview.ScrollBox()->widget();
  auto paperRect = [&] {
    QRect visible = page->visibleRegion().boundingRect();
    return QRect(page->mapTo(&preview, visible.topLeft()), visible.size());
  };
  QImage first = Screenshot(preview, QStringLiteral("preview-page1"));
  QRect paper = paperRect();
  ASSERT_FALSE(paper.isEmpty());
  EXPECT_GT(CountPixels(first, paper, Qt::white), paper.width() * paper.height() / 2) << "white paper";
  int inkFirst = CountOtherPixels(first, paper, Qt::white);
  EXPECT_GT(inkFirst, 500) << "the heading and rows are drawn";

  preview.BtnLast->click();
  preview.AdvGlowButton13->click();
  QImage fitted = Screenshot(preview, QStringLiteral("preview-page2-fit"));
  paper = paperRect();
  EXPECT_EQ(page->size().boundedTo(preview.ScrollBox()->maximumViewportSize()), page->size())
      << "the fitted page needs no scrolling";
  EXPECT_GT(CountOtherPixels(fitted, paper, Qt::white), 100) << "page 2 holds 20 rows";
}

}  // namespace
}  // namespace PreviewScreenshot_test
}  // namespace tasklore::test
