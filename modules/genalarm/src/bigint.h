// genAlarm::BigInt: a 128-bit two's complement integer in eight 16-bit limbs
// (limb 0 least significant). Wide enough that an unsigned 64-bit counter, a
// signed 32-bit value and the difference of any two of them are exact.
#ifndef GENALARM_BIGINT_H
#define GENALARM_BIGINT_H

#include <cstdint>

namespace genAlarm {

class BigInt {
public:
    static constexpr int LIMBS = 8;

    BigInt();
    BigInt(int value);
    BigInt(unsigned int value);
    BigInt(unsigned long value);
    BigInt& operator=(int value);

    BigInt operator+(const BigInt& other) const;
    BigInt operator-(const BigInt& other) const;
    void Negate();

    bool operator==(const BigInt& other) const;
    bool operator!=(const BigInt& other) const { return !(*this == other); }
    bool operator<(const BigInt& other) const;
    bool operator>(const BigInt& other) const { return other < *this; }
    bool operator<=(const BigInt& other) const { return !(*this > other); }
    bool operator>=(const BigInt& other) const { return !(*this < other); }

    bool IsNegative() const { return (m_limb[LIMBS - 1] & 0x8000u) != 0; }
    // the low 32 bits read as a signed integer
    int32_t toInt32() const;
    // the low 64 bits
    uint64_t toUInt64() const;
    // bits 32 to 63 into [0], bits 0 to 31 into [1] (a Counter64 value record)
    void setCounter64(unsigned int (&out)[2]) const;
    uint16_t Limb(int i) const { return m_limb[i]; }

private:
    void SetSigned(int64_t value);
    uint16_t m_limb[LIMBS];
};

BigInt abs(const BigInt& x);

}  // namespace genAlarm

#endif
