/*
 * Does 128-bit arithmetic limb by limb, modulo 2^128. The constructors fill every limb and extend
 * the sign of negative values, so addition can ignore signs and subtraction is addition of the
 * negated operand. Ordering looks at the signs first, and the conversions cut off the higher
 * limbs.
 */
#include "bigint.h"

namespace genAlarm {

BigInt::BigInt()
{
    SetSigned(0);
}

BigInt::BigInt(int value)
{
    SetSigned(value);
}

BigInt::BigInt(unsigned int value)
{
    SetSigned(static_cast<int64_t>(value));
}

BigInt::BigInt(unsigned long value)
{
    SetSigned(0);
    const uint64_t v = value;
    // The 64 bits are taken as magnitude; going through SetSigned would make values from 2^63 up
    // negative.
    for (int i = 0; i < 4; ++i)
        m_limb[i] = static_cast<uint16_t>(v >> (16 * i));
}

BigInt& BigInt::operator=(int value)
{
    SetSigned(value);
    return *this;
}

void BigInt::SetSigned(int64_t value)
{
    const uint64_t v = static_cast<uint64_t>(value);
    const uint16_t fill = value < 0 ? 0xFFFFu : 0;
    for (int i = 0; i < LIMBS; ++i)
        m_limb[i] = i < 4 ? static_cast<uint16_t>(v >> (16 * i)) : fill;
}

BigInt BigInt::operator+(const BigInt& other) const
{
    BigInt sum;
    uint32_t carry = 0;
    for (int i = 0; i < LIMBS; ++i) {
        // At most 0xFFFF + 0xFFFF + 1 = 0x1FFFF, so the carry is 0 or 1; one out of the last limb
        // is dropped.
        const uint32_t s = uint32_t(m_limb[i]) + other.m_limb[i] + carry;
        sum.m_limb[i] = static_cast<uint16_t>(s);
        carry = s >> 16;
    }
    return sum;
}

BigInt BigInt::operator-(const BigInt& other) const
{
    BigInt neg = other;
    neg.Negate();
    return *this + neg;
}

void BigInt::Negate()
{
    for (uint16_t& l : m_limb)
        l = static_cast<uint16_t>(~l);
    *this = *this + BigInt(1);
}

bool BigInt::operator==(const BigInt& other) const
{
    for (int i = 0; i < LIMBS; ++i)
        if (m_limb[i] != other.m_limb[i])
            return false;
    return true;
}

bool BigInt::operator<(const BigInt& other) const
{
    if (IsNegative() != other.IsNegative())
        return IsNegative();
    // With equal signs, two's complement limbs order like unsigned ones: -1 ends in 0xFFFF and is
    // above -2, which ends in 0xFFFE.
    for (int i = LIMBS - 1; i >= 0; --i)
        if (m_limb[i] != other.m_limb[i])
            return m_limb[i] < other.m_limb[i];
    return false;
}

int32_t BigInt::toInt32() const
{
    return static_cast<int32_t>(uint32_t(m_limb[0]) | (uint32_t(m_limb[1]) << 16));
}

uint64_t BigInt::toUInt64() const
{
    uint64_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 16) | m_limb[i];
    return v;
}

void BigInt::setCounter64(unsigned int (&out)[2]) const
{
    const uint64_t v = toUInt64();
    out[0] = static_cast<unsigned int>(v >> 32);
    out[1] = static_cast<unsigned int>(v);
}

BigInt abs(const BigInt& x)
{
    if (!x.IsNegative())
        return x;
    BigInt n = x;
    n.Negate();
    return n;
}

}  // namespace genAlarm
