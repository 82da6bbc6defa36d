-- +goose Up
ALTER TABLE public.users ADD COLUMN "group" varchar(20) NOT NULL DEFAULT 'operator'::character varying;
