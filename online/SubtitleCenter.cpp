#include "online/SubtitleCenter.h"

SubtitleCenter::SubtitleCenter(QObject *parent) : QObject(parent) {}

SubtitleCenter::~SubtitleCenter() = default;

void SubtitleCenter::setManual(bool manual)
{
    if (manual_ == manual)
        return;
    manual_ = manual;
    emit changed();
}

void SubtitleCenter::cancelActiveTask()
{
    if (!activeTask_)
        return;
    activeTask_ = false;
    busy_ = false;
    emit changed();
}

void SubtitleCenter::start(SubtitleHost &owner)
{
    ownerObject_ = owner.ownerObject();
    owner_ = &owner;
}

SubtitleHost *SubtitleCenter::owner() const
{
    return ownerObject_ ? owner_ : nullptr;
}
