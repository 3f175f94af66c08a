#include "sim_fixture.h"

#include <numeric>
#include <stdexcept>

namespace simtest {

using namespace sim;

Frame makeFrame(const MacAddress& dst, const MacAddress& src, std::size_t length, std::uint8_t seed) {
    Frame f(length, 0);
    for (std::size_t i = 0; i < length; ++i)
        f[i] = std::uint8_t(seed + i * 7);
    for (std::size_t i = 0; i < 6 && i < length; ++i)
        f[i] = dst[i];
    for (std::size_t i = 0; i < 6 && 6 + i < length; ++i)
        f[6 + i] = src[i];
    if (length > 13) {
        f[12] = 0x88;
        f[13] = 0xB5;  // local experimental ethertype
    }
    return f;
}

// --- TxRing ------------------------------------------------------------------

TxRing::TxRing(TestDma& dma, std::size_t entries)
    : dma_(dma), base_(dma.allocate(entries * 16, 256)), entries_(entries) {
    dma_.write32(descriptorAddress(entries - 1), desc::kEor);
}

std::uint32_t TxRing::opts1(std::size_t index) const {
    return dma_.read32(descriptorAddress(index));
}

void TxRing::write(std::size_t index, std::uint32_t flags, std::uint32_t length, emu::PhysAddr buffer) {
    const emu::PhysAddr d = descriptorAddress(index);
    const std::uint32_t eor = index == entries_ - 1 ? desc::kEor : 0;
    dma_.write32(d + 4, 0);
    dma_.write32(d + 8, std::uint32_t(buffer));
    dma_.write32(d + 12, std::uint32_t(buffer >> 32));
    dma_.write32(d, flags | eor | (length & desc::kTxLengthMask));
}

std::size_t TxRing::post(const Frame& frame, const std::vector<std::size_t>& pieces) {
    std::vector<std::size_t> cuts = pieces.empty() ? std::vector<std::size_t>{frame.size()} : pieces;
    if (std::accumulate(cuts.begin(), cuts.end(), std::size_t(0)) != frame.size())
        throw std::invalid_argument("pieces must add up to the frame");
    const std::size_t first = next_;
    std::size_t at = 0;
    for (std::size_t i = 0; i < cuts.size(); ++i) {
        const emu::PhysAddr buf = dma_.allocate(cuts[i] == 0 ? 1 : cuts[i], 8);
        dma_.fill(buf, Frame(frame.begin() + std::ptrdiff_t(at), frame.begin() + std::ptrdiff_t(at + cuts[i])));
        std::uint32_t flags = desc::kOwn;
        if (i == 0)
            flags |= desc::kFirst;
        if (i + 1 == cuts.size())
            flags |= desc::kLast;
        write(next_, flags, std::uint32_t(cuts[i]), buf);
        at += cuts[i];
        next_ = (next_ + 1) % entries_;
    }
    return first;
}

// --- RxRing ------------------------------------------------------------------

RxRing::RxRing(TestDma& dma, std::size_t entries, std::uint32_t bufferSize)
    : dma_(dma), base_(dma.allocate(entries * 16, 256)), entries_(entries), bufferSize_(bufferSize) {
    for (std::size_t i = 0; i < entries; ++i) {
        buffers_.push_back(dma_.allocate(bufferSize == 0 ? 1 : bufferSize, 8));
        arm(i);
    }
}

std::uint32_t RxRing::opts1(std::size_t index) const {
    return dma_.read32(descriptorAddress(index));
}

void RxRing::arm(std::size_t index) {
    const emu::PhysAddr d = descriptorAddress(index);
    const std::uint32_t eor = index == entries_ - 1 ? desc::kEor : 0;
    dma_.write32(d + 4, 0);
    dma_.write32(d + 8, std::uint32_t(buffers_[index]));
    dma_.write32(d + 12, std::uint32_t(buffers_[index] >> 32));
    dma_.write32(d, desc::kOwn | eor | (bufferSize_ & desc::kRxLengthMask));
}

void RxRing::disarm(std::size_t index) {
    const emu::PhysAddr d = descriptorAddress(index);
    dma_.write32(d, dma_.read32(d) & ~desc::kOwn);
}

Frame RxRing::frame(std::size_t index) const {
    return dma_.bytes(buffers_.at(index), length(index));
}

// --- SimTest -----------------------------------------------------------------

Controller& SimTest::addController(ControllerConfig config) {
    controllers_.push_back(std::make_unique<Controller>(std::move(config)));
    Controller& c = *controllers_.back();
    c.attach(host_.hostFor(controllers_.size() - 1));
    return c;
}

TestIrq& SimTest::irq(const Controller& c) {
    for (std::size_t i = 0; i < controllers_.size(); ++i)
        if (controllers_[i].get() == &c)
            return host_.irq(i);
    throw std::invalid_argument("controller not on this machine");
}

TxRing SimTest::makeTxRing(Controller& c, std::size_t entries) {
    TxRing ring(dma(), entries);
    out32(c, reg::kTxRingAddrLow, std::uint32_t(ring.base()));
    out32(c, reg::kTxRingAddrHigh, std::uint32_t(ring.base() >> 32));
    return ring;
}

RxRing SimTest::makeRxRing(Controller& c, std::size_t entries, std::uint32_t bufferSize) {
    RxRing ring(dma(), entries, bufferSize);
    out32(c, reg::kRxRingAddrLow, std::uint32_t(ring.base()));
    out32(c, reg::kRxRingAddrHigh, std::uint32_t(ring.base() >> 32));
    return ring;
}

void SimTest::startEngines(Controller& c, std::uint32_t acceptBits) {
    out16(c, reg::kRxMaxSize, 0x0640);
    out32(c, reg::kRxConfig, 0xE700 | acceptBits);
    out16(c, reg::kIntrMask, 0x006F);
    out8(c, reg::kChipCommand, reg::kCmdRxEnable | reg::kCmdTxEnable);
}

std::optional<std::uint16_t> SimTest::phyRead(Controller& c, unsigned reg) {
    out32(c, reg::kPhyAccess, (reg & 0x1F) << 16);
    for (int i = 0; i < 100; ++i) {
        const std::uint32_t v = in32(c, reg::kPhyAccess);
        if (v & reg::kPhyFlag)
            return std::uint16_t(v);
        advanceUs(100);
    }
    return std::nullopt;
}

bool SimTest::phyWrite(Controller& c, unsigned reg, std::uint16_t value) {
    out32(c, reg::kPhyAccess, reg::kPhyFlag | (reg & 0x1F) << 16 | value);
    for (int i = 0; i < 100; ++i) {
        if (!(in32(c, reg::kPhyAccess) & reg::kPhyFlag))
            return true;
        advanceUs(100);
    }
    return false;
}

Cable& SimTest::connect(Port& a, Port& b) {
    cables_.push_back(std::make_unique<Cable>(a, b));
    return *cables_.back();
}

LinkPartner& SimTest::addPartner(Abilities abilities) {
    partners_.push_back(std::make_unique<LinkPartner>(abilities));
    return *partners_.back();
}

}  // namespace simtest
