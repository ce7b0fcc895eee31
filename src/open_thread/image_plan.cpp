#include "open_thread/image_plan.hpp"

#include "programmer/message.hpp"

namespace kvo {
namespace {

// Places the plan's image in window (the fallback address without one) and says whether the
// window refuses it.
// What is wrong with a complete reported window; NONE: nothing.
PlanRefusal windowFault(const ReportedWindow& reported) {
  if (*reported.lo < 0 || *reported.lo > *reported.hi) return PlanRefusal::WINDOW_BOUNDS;
  // The adapter reports a power of two; anything else would misplace the image.
  if (*reported.page <= 0 || (*reported.page & (*reported.page - 1)) != 0) return PlanRefusal::PAGE_SIZE;
  return PlanRefusal::NONE;
}

PlanRefusal place(ImagePlan& plan, const ReportedWindow& reported, std::uint32_t fallback) {
  if (!reported.complete()) {
    plan.address = fallback;
    plan.fits = plan.bytes <= IMAGE_LIMIT_WITHOUT_WINDOW;
    return plan.fits ? PlanRefusal::NONE : PlanRefusal::TOO_LARGE;
  }
  if (const PlanRefusal fault = windowFault(reported); fault != PlanRefusal::NONE) return fault;
  const ImageWindow window = *usableWindow(reported);
  plan.window = window;
  plan.aligned = window.aligned(plan.bytes);
  plan.fits = *plan.aligned <= window.size();
  if (!plan.fits) return PlanRefusal::TOO_LARGE;
  // At the top of the window: the image ends where the window does, in whole pages.
  plan.address = static_cast<std::uint32_t>(window.hi - *plan.aligned);
  return PlanRefusal::NONE;
}

}  // namespace

std::optional<ImageWindow> usableWindow(const ReportedWindow& reported) {
  if (!reported.complete() || windowFault(reported) != PlanRefusal::NONE) return std::nullopt;
  return ImageWindow{static_cast<std::uint64_t>(*reported.lo), static_cast<std::uint64_t>(*reported.hi),
                     static_cast<std::uint64_t>(*reported.page)};
}

std::string_view commandName(ImageCommand command) {
  switch (command) {
    case ImageCommand::Update:
      return "update";
    case ImageCommand::Bootloader:
      return "bootloader";
    case ImageCommand::Se:
      return "se";
  }
  return "update";
}

ReportedWindow windowForCommand(ImageCommand command, const ReportedWindow& reported,
                                std::optional<std::uint32_t> bootloader) {
  if (command == ImageCommand::Update && bootloader && *bootloader < UPDATE_WINDOW_BOOTLOADER) return {};
  return reported;
}

std::uint64_t readLimit(const std::optional<ImageWindow>& window, bool package) {
  return (window ? window->size() : IMAGE_LIMIT_WITHOUT_WINDOW) + (package ? PACKAGE_ENVELOPE_ALLOWANCE : 0);
}

std::string ImagePlan::reason() const {
  switch (refusal) {
    case PlanRefusal::NONE:
      return {};
    case PlanRefusal::EMPTY_FILE:
      return "the file is empty (0 bytes)";
    case PlanRefusal::NOT_A_PACKAGE:
      return "not a valid package: " + decoded.error_str;
    case PlanRefusal::WINDOW_BOUNDS:
      return "the image window ends below its start";
    case PlanRefusal::PAGE_SIZE:
      return "the image window's page size is not a power of two";
    case PlanRefusal::TOO_LARGE:
      return window ? "the image does not fit the image window" : "the image is larger than 16 MiB";
    case PlanRefusal::OTHER_CHIP:
      return "the package is for another chip";
  }
  return {};
}

ImagePlan planImage(ByteView file, bool package, const ReportedWindow& window, std::uint32_t fallback,
                    std::optional<AdapterChip> chip) {
  ImagePlan plan;
  plan.package = package;
  const KVOProgMessageLanguage messages;
  plan.decoded = KVOProgSignDecoder::decoder(messages, file);
  const bool accepted = plan.decoded.error == KVOProgSignDecoder::ERROR_OK;
  // The inner package is a view into the file: nothing is copied.
  plan.image = package && accepted ? plan.decoded.pkkvo_data : file;
  plan.bytes = plan.image.size();
  plan.chunks = (plan.bytes + IMAGE_CHUNK - 1) / IMAGE_CHUNK;
  if (accepted && chip) {
    const KVOPkkvoDict& header = plan.decoded.pkkvo_dict;
    plan.chipMatch = chip->family && chip->chip && *chip->family == header.family && *chip->chip == header.chip;
  }
  const PlanRefusal placed = place(plan, window, fallback);
  if (file.empty()) {
    plan.refusal = PlanRefusal::EMPTY_FILE;
  } else if (package && !accepted) {
    plan.refusal = PlanRefusal::NOT_A_PACKAGE;
  } else if (placed != PlanRefusal::NONE) {
    plan.refusal = placed;
  } else if (package && plan.chipMatch == false) {
    plan.refusal = PlanRefusal::OTHER_CHIP;
  }
  return plan;
}

}  // namespace kvo
