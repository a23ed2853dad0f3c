// The viewer's fakes behave like the platform they stand for, so the viewer's tests prove the
// viewer and not the fakes.
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_decoder.hpp"
#include "support/fake_presenter.hpp"
#include "support/fake_viewer_window.hpp"

namespace velm::media::testing {
namespace {

class BarePicture : public DecodedPicture {};

DecodedFrame frame_of(uint32_t width, uint32_t height) {
  return DecodedFrame{std::make_unique<BarePicture>(), width, height};
}

TEST(FakePresenter, PlacesPicturesWithTheLetterboxOfItsCurrentSize) {
  auto state = std::make_shared<FakePresenterState>();
  FakePresenter presenter(state);
  EXPECT_EQ(presenter.video_rectangle(), (VideoRectangle{0, 0, 0, 0}));

  const DecodedFrame frame = frame_of(1920, 1088);
  ASSERT_TRUE(presenter.present(frame, 1920, 1080).has_value());
  EXPECT_EQ(presenter.video_rectangle(), (VideoRectangle{0, 30, 1600, 900}));

  // A resize keeps the last rectangle until the next present.
  ASSERT_TRUE(presenter.resize(1600, 960).has_value());  // the current size: nothing changes
  ASSERT_TRUE(presenter.resize(0, 0).has_value());       // counts as 1 x 1
  EXPECT_EQ(presenter.video_rectangle(), (VideoRectangle{0, 30, 1600, 900}));
  ASSERT_TRUE(presenter.resize(1280, 1024).has_value());
  ASSERT_TRUE(presenter.present(frame, 1280, 1024).has_value());
  EXPECT_EQ(presenter.video_rectangle(), (VideoRectangle{0, 0, 1280, 1024}));

  const auto resizes = state->resizes();
  EXPECT_EQ(resizes, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 1}, {1280, 1024}}));
  const auto shown = state->presented();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].picture, frame.picture.get());
  EXPECT_EQ(shown[0].frame_height, 1088u);
  EXPECT_EQ(shown[0].video_height, 1080u);
}

TEST(FakePresenter, InjectedFailuresChangeNothing) {
  auto state = std::make_shared<FakePresenterState>();
  state->set_initial_size(800, 600);
  FakePresenter presenter(state);
  state->fail_next_present(platform_failure("converting a frame", "device removed"));
  state->fail_next_resize(platform_failure("resizing the swap chain", "out of memory"));

  const DecodedFrame frame = frame_of(800, 600);
  EXPECT_FALSE(presenter.present(frame, 800, 600).has_value());
  EXPECT_FALSE(presenter.resize(400, 300).has_value());
  EXPECT_EQ(presenter.video_rectangle(), (VideoRectangle{}));
  EXPECT_EQ(state->presented_count(), 0u);
  // The failures were for one call each; the old size stayed.
  ASSERT_TRUE(presenter.present(frame, 800, 600).has_value());
  EXPECT_EQ(presenter.video_rectangle(), (VideoRectangle{0, 0, 800, 600}));
}

TEST(FakePresenter, MarksFakeDecoderPicturesShownAndNamesTheirFrames) {
  auto state = std::make_shared<FakePresenterState>();
  FakePresenter presenter(state);
  FakeDecoder decoder(FakeDecoderOptions{.picture_buffers = 1, .width = 64, .height = 32});

  const auto key =
      encode_toy_frame(ToyFrame{.frame_index = 0, .image_checksum = 11, .keyframe = true}, 64);
  const auto delta =
      encode_toy_frame(ToyFrame{.frame_index = 1, .reference = 0, .image_checksum = 12}, 40);
  auto first = decoder.decode(key, true);
  ASSERT_TRUE(first.has_value() && first->has_value());
  ASSERT_TRUE(presenter.present(**first, 64, 32).has_value());
  // The only buffer is free again once shown, so the next picture reuses nothing.
  auto second = decoder.decode(delta, false);
  ASSERT_TRUE(second.has_value() && second->has_value());
  // Holding a picture across a decode makes the one-buffer decoder write into it.
  auto third_bytes =
      encode_toy_frame(ToyFrame{.frame_index = 2, .reference = 1, .image_checksum = 13}, 40);
  auto third = decoder.decode(third_bytes, false);
  ASSERT_TRUE(third.has_value() && third->has_value());
  ASSERT_TRUE(presenter.present(**second, 64, 32).has_value());

  const auto shown = state->presented();
  ASSERT_EQ(shown.size(), 2u);
  ASSERT_TRUE(shown[0].toy.has_value());
  EXPECT_EQ(shown[0].toy->image_checksum, 11u);
  EXPECT_TRUE(shown[0].intact);
  ASSERT_TRUE(shown[1].toy.has_value());
  EXPECT_EQ(shown[1].toy->frame_index, 1u);
  EXPECT_FALSE(shown[1].intact);
  EXPECT_EQ(decoder.ledger()->presented_after_reuse(), 1u);
}

TEST(FakeViewerWindow, HandsOverScriptedEventsAndRefusesShortCursors) {
  auto state = std::make_shared<FakeViewerWindowState>();
  {
    auto made = fake_viewer_window_factory(state)("VelmoraDesk \u2014 peer", 1600, 960);
    ASSERT_TRUE(made.has_value());
    ViewerWindow& window = **made;
    EXPECT_EQ(state->created_title(), "VelmoraDesk \u2014 peer");

    state->push(window_key(0x1E, false, true));
    state->set_script([](uint64_t pump) {
      return pump == 1 ? std::vector<ViewerWindowEvent>{window_close()}
                       : std::vector<ViewerWindowEvent>{};
    });
    EXPECT_EQ(window.pump(), (std::vector<ViewerWindowEvent>{window_key(0x1E, false, true)}));
    EXPECT_EQ(window.pump(), (std::vector<ViewerWindowEvent>{window_close()}));
    EXPECT_TRUE(window.pump().empty());
    EXPECT_EQ(state->pumps(), 3u);

    const std::vector<uint8_t> rgba(2 * 2 * 4, 0xFF);
    window.apply_remote_cursor(2, 2, 1, 1, rgba);
    window.apply_remote_cursor(2, 2, 0, 0, std::span(rgba).first(15));  // one byte short
    window.apply_remote_cursor(0, 2, 0, 0, rgba);
    window.apply_remote_cursor(-2, -2, 0, 0, rgba);
    window.set_viewer_title("t");
    EXPECT_FALSE(state->destroyed());
  }
  EXPECT_TRUE(state->destroyed());
  ASSERT_EQ(state->cursors().size(), 1u);
  EXPECT_EQ(state->cursors()[0].hotspot_x, 1u);
  EXPECT_EQ(state->titles(), std::vector<std::string>{"t"});
}

}  // namespace
}  // namespace velm::media::testing
