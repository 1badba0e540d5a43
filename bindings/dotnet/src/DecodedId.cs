using System;

namespace Tickmint
{
    /// <summary>Whether an identifier was issued on a clock that went forward as usual.</summary>
    public enum IdKind
    {
        /// <summary>Issued while the clock read at or past the last tick.</summary>
        Ordinary,

        /// <summary>Issued while the system clock read behind the last identifier's
        /// tick (it was set back): sequence values 1 to 4.</summary>
        Rollback,
    }

    /// <summary>The fields of one identifier, from <see cref="IdGenerator.Decode"/>.</summary>
    public readonly struct DecodedId : IEquatable<DecodedId>
    {
        /// <summary>Makes the fields of an identifier.</summary>
        public DecodedId(long tick, long unixTimeMilliseconds, int workerId, int sequence, IdKind kind)
        {
            Tick = tick;
            UnixTimeMilliseconds = unixTimeMilliseconds;
            WorkerId = workerId;
            Sequence = sequence;
            Kind = kind;
        }

        /// <summary>Milliseconds since <see cref="IdGenerator.BaseTime"/>.</summary>
        public long Tick { get; }

        /// <summary>Milliseconds since 1970-01-01 00:00:00 UTC.</summary>
        public long UnixTimeMilliseconds { get; }

        /// <summary>The tick as a UTC time, exact to the millisecond.</summary>
        public DateTimeOffset Time => DateTimeOffset.FromUnixTimeMilliseconds(UnixTimeMilliseconds);

        /// <summary>The worker id of the process that issued the identifier.</summary>
        public int WorkerId { get; }

        /// <summary>The sequence value within the tick.</summary>
        public int Sequence { get; }

        /// <summary>Ordinary, or issued while the clock was set back.</summary>
        public IdKind Kind { get; }

        /// <inheritdoc/>
        public bool Equals(DecodedId other) =>
            Tick == other.Tick && WorkerId == other.WorkerId && Sequence == other.Sequence && Kind == other.Kind;

        /// <inheritdoc/>
        public override bool Equals(object obj) => obj is DecodedId other && Equals(other);

        /// <inheritdoc/>
        public override int GetHashCode() => Tick.GetHashCode() ^ (WorkerId << 21) ^ Sequence;

        /// <inheritdoc/>
        public override string ToString() =>
            $"DecodedId(Tick={Tick}, Time={Time.UtcDateTime:yyyy-MM-ddTHH:mm:ss.fffZ}, WorkerId={WorkerId}, Sequence={Sequence}, Kind={Kind})";
    }
}
