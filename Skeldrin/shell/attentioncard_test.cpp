/*
 * Exercises AttentionCardModel through its public interface, with three sample items that differ
 * in whether they have a detail and an action. Each test gives a fresh card its items, changes a
 * state such as expanded or details, and reads the rows back as the QVariantList that QML gets.
 * Row contents, the details text and the signals sent by trigger are checked, and last the
 * conversion between items and variants.
 */
#include "Skeldrin/shell/attentioncard.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QStringList>

namespace skeldrin::app::attentioncard_test {
namespace {

using Action = AttentionItem::Action;

// Has a detail but no action, so its row has a tooltip of its own and no button title.
const AttentionItem kFetch{"fetch", "Skeldrin's background service isn't answering.",
                           "connection refused", std::nullopt};
const AttentionItem kPool{"poll-acme/web", "GitHub can't find acme/web.", "HTTP 404",
                          Action::openFleetSettings};
// Has an action but no detail, so its title doubles as the tooltip and it adds no line to the
// details text.
const AttentionItem kBackoff{"backoff", "1 runner is retrying after an error.", std::nullopt,
                             Action::showRunners};

QStringList ids(const QVariantList& rows) {
  QStringList out;
  for (const QVariant& r : rows)
    out << r.toMap().value("id").toString();
  return out;
}

TEST(AttentionCardTest, CollapsedShowsTheFirstItemAndCountsTheRest) {
  struct Case {
    const char* name;
    std::vector<AttentionItem> items;
    QStringList collapsed;
    bool more;
    QString moreTitle;
  };
  // The pool item leads in "two" and the fetch item in "three", so the collapsed row has to follow
  // the given order. The count leaves out the visible row: 3 items give "2 more".
  const Case cases[] = {
      {"none", {}, {}, false, {}},
      {"one", {kPool}, {"poll-acme/web"}, false, {}},
      {"two", {kPool, kFetch}, {"poll-acme/web"}, true, "1 more"},
      {"three", {kFetch, kPool, kBackoff}, {"fetch"}, true, "2 more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AttentionCardModel card;
    card.setItems(c.items);
    EXPECT_EQ(ids(card.rows()), c.collapsed);
    EXPECT_EQ(card.showsMoreButton(), c.more);
    if (c.more) {
      EXPECT_EQ(card.moreButtonTitle(), c.moreTitle);
    }

    // Also run with none or one item, where expanding must leave the rows as they were.
    card.toggleExpanded();
    QStringList all;
    for (const AttentionItem& i : c.items)
      all << i.id;
    EXPECT_EQ(ids(card.rows()), all);
    if (c.more) {
      EXPECT_EQ(card.moreButtonTitle(), "Show less");
    }
    card.toggleExpanded();
    EXPECT_EQ(ids(card.rows()), c.collapsed);
  }
}

TEST(AttentionCardTest, RowsCarryTheirButtonAndTooltip) {
  AttentionCardModel card;
  card.setItems({kFetch, kPool, kBackoff});
  card.setExpanded(true);
  const QVariantList rows = card.rows();
  // Fatal on a mismatch, because the loop below indexes rows 0 to 2.
  ASSERT_EQ(rows.size(), 3);
  struct Want {
    QString title, tooltip, actionTitle;
  };
  const Want want[] = {
      // No action: no button. A detail is the tooltip; without one the title is.
      {kFetch.title, "connection refused", ""},
      {kPool.title, "HTTP 404", "Open Settings"},
      {kBackoff.title, kBackoff.title, "Show runners"},
  };
  for (int i = 0; i < 3; ++i) {
    const QVariantMap row = rows[i].toMap();
    EXPECT_EQ(row.value("title").toString(), want[i].title) << i;
    EXPECT_EQ(row.value("tooltip").toString(), want[i].tooltip) << i;
    EXPECT_EQ(row.value("actionTitle").toString(), want[i].actionTitle) << i;
  }

  QSignalSpy settings(&card, &AttentionCardModel::openSettings);
  QSignalSpy runners(&card, &AttentionCardModel::showRunners);
  card.trigger("poll-acme/web");
  // An item without an action and an unknown id must both be ignored, so the counts stay at 1 and
  // 0.
  card.trigger("fetch");
  card.trigger("no such item");
  EXPECT_EQ(settings.count(), 1);
  EXPECT_EQ(runners.count(), 0);
  card.trigger("backoff");
  // The spies count from their creation, so an unchanged 1 shows that "backoff" did not ask for
  // the settings as well.
  EXPECT_EQ(settings.count(), 1);
  EXPECT_EQ(runners.count(), 1);
}

TEST(AttentionCardTest, DetailsListEveryItemEvenWhileCollapsed) {
  AttentionCardModel card;
  const AttentionItem capacity{"capacity-0", "Sessions are parked.", "disk is nearly full"};
  card.setItems({kFetch, kBackoff, kPool, capacity});
  ASSERT_FALSE(card.expanded());
  EXPECT_TRUE(card.showsDetailsButton());
  EXPECT_EQ(card.detailsButtonTitle(), "Details");
  // In item order, the one without a detail skipped.
  EXPECT_EQ(card.detailsText(), "connection refused\nHTTP 404\ndisk is nearly full");
  card.toggleDetails();
  EXPECT_TRUE(card.showsDetails());
  EXPECT_EQ(card.detailsButtonTitle(), "Hide details");
  EXPECT_EQ(ids(card.rows()), QStringList{"fetch"}) << "details leave the rows alone";

  // The new list has one item and no detail, so both buttons go although the details were open.
  card.setItems({kBackoff});
  EXPECT_FALSE(card.showsDetailsButton());
  EXPECT_FALSE(card.showsMoreButton());
  EXPECT_EQ(card.detailsText(), "");
}

TEST(AttentionCardTest, ItemsFromQmlAndBack) {
  const std::vector<AttentionItem> items{kFetch, kPool, kBackoff};
  AttentionCardModel card;
  card.setVariantItems(AttentionCardModel::toVariant(items));
  EXPECT_EQ(card.items(), items);

  // What a page writes by hand: null and missing members are absent, an unknown action none.
  card.setVariantItems(
      {QVariantMap{{"id", "a"}, {"title", "A"}, {"detail", QVariant::fromValue(nullptr)}},
       QVariantMap{{"id", "b"}, {"title", "B"}, {"detail", ""}, {"action", "reboot"}}});
  // Equality tells an absent detail from an empty one: null gives no value for "a", while "" stays
  // a value for "b".
  EXPECT_EQ(card.items(), (std::vector<AttentionItem>{{"a", "A"}, {"b", "B", "", std::nullopt}}));
  EXPECT_TRUE(card.showsDetailsButton()) << "an empty detail is still a detail";
}

}  // namespace
}  // namespace skeldrin::app::attentioncard_test
