#include "open_thread/image_plan.hpp"

#include <fmt/format.h>

#include "programmer/message.hpp"
#include "programmer/sign.hpp"

namespace kvo {
namespace {

// What the plan refuses of a complete window. One without room is no fault here: it places
// nothing, and the image is refused as too large.
PlanRefusal windowRefusal(const ReportedWindow& reported) {
  switch (windowFault(reported)) {
    case WindowFault::BOUNDS:
      return PlanRefusal::WINDOW_BOUNDS;
    case WindowFault::PAGE_SIZE:
      return PlanRefusal::PAGE_SIZE;
    case WindowFault::NO_ROOM:
    case WindowFault::NONE:
      break;
  }
  return PlanRefusal::NONE;
}

// Places the plan's image in window (the fallback address without one) and says whether the
// window refuses it.
PlanRefusal place(ImagePlan& plan, const ReportedWindow& reported, std::uint32_t fallback) {
  if (!reported.complete()) {
    plan.address = fallback;
    plan.fits = plan.bytes <= IMAGE_LIMIT_WITHOUT_WINDOW;
    return plan.fits ? PlanRefusal::NONE : PlanRefusal::TOO_LARGE;
  }
  if (const PlanRefusal fault = windowRefusal(reported); fault != PlanRefusal::NONE) return fault;
  const ImageWindow window = *usableWindow(reported);
  plan.window = window;
  plan.aligned = window.aligned(plan.bytes);
  plan.fits = *plan.aligned <= window.size();
  if (!plan.fits) return PlanRefusal::TOO_LARGE;
  // At the top of the window: the image ends where the window does, in whole pages.
  plan.address = static_cast<std::uint32_t>(window.hi - *plan.aligned);
  return PlanRefusal::NONE;
}

// "EFR32MG24A020F1536IM40 (family 5, chip 13)", the name from the chip tables.
std::string chipText(int family, int chip) {
  return fmt::format("{} (family {}, chip {})",
                     KVOProgSign::chipName(family, chip).value_or(std::string(KVOProgSign::PKKVO_UNKNOWN_NAME)),
                     family, chip);
}

}  // namespace

std::optional<ImageWindow> usableWindow(const ReportedWindow& reported) {
  if (!reported.complete() || windowRefusal(reported) != PlanRefusal::NONE) return std::nullopt;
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

std::uint64_t readLimit(const std::optional<ImageWindow>& window, bool package) {
  return (window ? window->size() : IMAGE_LIMIT_WITHOUT_WINDOW) + (package ? PACKAGE_ENVELOPE_ALLOWANCE : 0);
}

PlanInputs planInputs(ImageCommand command, const std::optional<AdapterReport>& adapter,
                      const std::optional<ReportedWindow>& given, bool force) {
  PlanInputs inputs;
  inputs.command = command;
  inputs.package = command == ImageCommand::Bootloader;
  inputs.force = force;
  if (given) {
    inputs.window = *given;
  } else if (adapter && !(command == ImageCommand::Update && adapter->bootloader < UPDATE_WINDOW_BOOTLOADER)) {
    inputs.window = adapter->window;
  }
  // A package is compared with the adapter's chip only when the adapter names it.
  if (adapter && adapter->chip.family && adapter->chip.chip) inputs.chip = adapter->chip;
  inputs.readLimit = readLimit(usableWindow(inputs.window), inputs.package);
  return inputs;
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
    case PlanRefusal::FILE_TOO_LARGE:
      return fmt::format("the file is larger than the {} bytes read for {}", readLimit,
                         window ? "this image window" : "an adapter without an image window");
    case PlanRefusal::OTHER_CHIP:
      return chipMismatch();
  }
  return {};
}

std::string ImagePlan::chipMismatch() const {
  if (chipMatch != false || !adapterChip) return {};
  const KVOPkkvoDict& header = decoded.pkkvo_dict;
  return fmt::format("the package is for another chip: {}; the adapter is {}", chipText(header.family, header.chip),
                     chipText(*adapterChip->family, *adapterChip->chip));
}

ImagePlan planImage(ByteView file, const PlanInputs& inputs) {
  ImagePlan plan;
  plan.package = inputs.package;
  plan.readLimit = inputs.readLimit;
  const KVOProgMessageLanguage messages;
  plan.decoded = KVOProgSignDecoder::decoder(messages, file);
  const bool accepted = plan.decoded.error == KVOProgSignDecoder::ERROR_OK;
  // The inner package is a view into the file: nothing is copied.
  plan.image = inputs.package && accepted ? plan.decoded.pkkvo_data : file;
  plan.bytes = plan.image.size();
  plan.chunks = (plan.bytes + IMAGE_CHUNK - 1) / IMAGE_CHUNK;
  if (accepted && inputs.chip) {
    const KVOPkkvoDict& header = plan.decoded.pkkvo_dict;
    plan.adapterChip = inputs.chip;
    plan.chipMatch = *inputs.chip->family == header.family && *inputs.chip->chip == header.chip;
  }
  const PlanRefusal placed = place(plan, inputs.window, inputs.fallback);
  // The command reads no further than its limit, before it decodes or places anything.
  if (file.size() > inputs.readLimit) {
    plan.refusal = placed == PlanRefusal::TOO_LARGE ? PlanRefusal::TOO_LARGE : PlanRefusal::FILE_TOO_LARGE;
  } else if (file.empty()) {
    plan.refusal = PlanRefusal::EMPTY_FILE;
  } else if (inputs.package && !accepted) {
    plan.refusal = PlanRefusal::NOT_A_PACKAGE;
  } else if (placed != PlanRefusal::NONE) {
    plan.refusal = placed;
  } else if (inputs.package && plan.chipMatch == false && !inputs.force) {
    plan.refusal = PlanRefusal::OTHER_CHIP;
  }
  return plan;
}

}  // namespace kvo
