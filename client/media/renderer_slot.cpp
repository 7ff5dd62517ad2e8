#include "media/renderer_slot.h"

void RendererSlot::install(std::unique_ptr<Renderer> renderer)
{
    current_ = std::move(renderer);
    failures_ = 0;
    ready_ = current_ != nullptr;
}

bool RendererSlot::retire()
{
    if (!current_) return false;
    ready_ = false;
    retired_ = std::move(current_);
    return true;
}
